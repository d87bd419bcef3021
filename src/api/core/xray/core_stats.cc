// A whole core's readings at once: every user's traffic by the counters'
// common prefix (read as traffic.h tells), in one query or in sixteen, and
// the core's uptime.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "absl/strings/str_cat.h"
#include "api/core/xray/api.h"
#include "api/core/xray/traffic.h"

namespace xray {
namespace {

constexpr std::string_view kDigits = "0123456789abcdef";

// A query asked piece by piece, each piece's answer read into the one
// reading before the next piece is asked: only one piece's answer is ever
// held. The first failure ends it.
class Pieces : public std::enable_shared_from_this<Pieces> {
 public:
  Pieces(Client* client, ::core::TrafficQuery query, ::core::ReadingFunc done)
      : client_(client), query_(query), done_(std::move(done)) {}

  void Next() {
    const size_t pieces = query_.in_pieces ? kDigits.size() : 1;
    if (next_ == pieces || !reading_.status.ok()) {
      return done_(std::move(reading_));
    }
    // The prefix keeps the inbound and outbound counters out: resetting
    // them would spoil the operator's own readings.
    std::string pattern(kUserPrefix);
    if (query_.in_pieces) pattern += kDigits[next_];
    ++next_;
    client_->QueryStats(std::move(pattern), query_.reset, &reading_.traffic,
                        [self = shared_from_this()](absl::Status status) {
                          self->reading_.status = std::move(status);
                          self->Next();
                        });
  }

 private:
  Client* const client_;
  const ::core::TrafficQuery query_;
  const ::core::ReadingFunc done_;
  ::core::Reading reading_;
  size_t next_ = 0;
};

}  // namespace

void API::QueryTrafficAsync(size_t shard, ::core::TrafficQuery query,
                            ::core::ReadingFunc done) {
  if (shard >= clients_.size()) {
    return done({absl::OutOfRangeError(absl::StrCat("no core ", shard)), {}});
  }
  std::make_shared<Pieces>(clients_[shard].get(), query, std::move(done))
      ->Next();
}

void API::UptimeAsync(size_t shard, ::core::UptimeFunc done) {
  if (shard >= clients_.size()) {
    return done(absl::OutOfRangeError(absl::StrCat("no core ", shard)));
  }
  clients_[shard]->GetSysStats(std::move(done));
}

}  // namespace xray
