#include "api/logins.h"

#include <utility>

namespace api {

LoginList::LoginList(std::chrono::nanoseconds max_age) : max_age_(max_age) {}

void LoginList::Update(const client::AccountList& list,
                       std::chrono::steady_clock::time_point taken) {
  if (!enabled()) return;
  auto accepted = std::make_shared<Accepted>();
  accepted->reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    // The rules of a lookup's answer (see auth.cc).
    if (list.state(i) && list.is_booster(i) && !list.password(i).empty()) {
      accepted->insert(core::KeyOf(list.hash(i)));
    }
  }
  std::lock_guard lock(mu_);
  accepted_ = std::move(accepted);
  taken_ = taken;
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
  // An unlisted key gets a verdict with accepted false, unlike the empty results above, which mean
  // no answer.
  return Verdict{accepted->contains(key),
                 std::chrono::duration_cast<std::chrono::nanoseconds>(age)};
}

}  // namespace api
