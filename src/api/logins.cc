#include "api/logins.h"

#include <utility>

namespace api {

LoginList::LoginList(std::chrono::nanoseconds max_age) : max_age_(max_age) {}

void LoginList::Update(
    const google::protobuf::RepeatedPtrField<proto::Account>& list) {
  if (!enabled()) return;
  auto accepted = std::make_shared<Accepted>();
  accepted->reserve(list.size());
  for (const proto::Account& account : list) {
    // The rules of a lookup's answer (see auth.cc).
    if (account.state() && account.is_booster() &&
        !account.password().empty()) {
      accepted->insert(core::KeyOf(account.hash()));
    }
  }
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  accepted_ = std::move(accepted);
  taken_ = now;
}

std::optional<LoginList::Verdict> LoginList::Answer(
    const core::Key& key) const {
  if (!enabled()) return std::nullopt;
  std::shared_ptr<const Accepted> accepted;
  std::chrono::steady_clock::time_point taken;
  {
    std::lock_guard lock(mu_);
    accepted = accepted_;
    taken = taken_;
  }
  if (!accepted) return std::nullopt;
  const auto age = std::chrono::steady_clock::now() - taken;
  if (age > max_age_) return std::nullopt;
  return Verdict{accepted->contains(key),
                 std::chrono::duration_cast<std::chrono::nanoseconds>(age)};
}

}  // namespace api
