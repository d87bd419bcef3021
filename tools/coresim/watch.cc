/*
 * Polls the model from a background thread and works on snapshots. Each second it turns the users
 * of each inbound into a map from user to tags, prints how that differs from the previous map when
 * asked to, and adds traffic for the users found. The new map then replaces the old one for the
 * next round.
 */
#include "coresim/watch.h"

#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace coresim {
namespace {

using Holdings = std::map<std::string, std::set<std::string>>;  // user: tags

Holdings Look(const Model& model) {
  Holdings users;
  for (const std::string& tag : model.Inbounds()) {
    for (const std::string& email : model.Users(tag)) users[email].insert(tag);
  }
  return users;
}

std::string Joined(const std::set<std::string>& tags) {
  std::string text;
  for (const std::string& tag : tags) {
    // A user's own Shadowsocks inbound is tagged with its hash.
    text += (text.empty() ? "" : ", ") + std::string(tag.size() == 32
                                                         ? "shadowsocks"
                                                         : tag);
  }
  return text;
}

void Report(const Holdings& before, const Holdings& now) {
  for (const auto& [email, tags] : now) {
    auto it = before.find(email);
    // A changed set of tags is printed as well as a new user; the line gives the full current set,
    // not the difference.
    if (it == before.end() || it->second != tags) {
      std::cout << "user " << email << " on " << Joined(tags) << std::endl;
    }
  }
  for (const auto& [email, tags] : before) {
    if (!now.contains(email)) {
      std::cout << "user " << email << " removed" << std::endl;
    }
  }
}

}  // namespace

void StartWatch(Model* model, WatchOptions options) {
  if (!options.show_users && options.traffic <= 0) return;
  std::thread([model, options] {
    // Empty at first, so the first look prints every user already held. The detached thread keeps
    // the raw pointer, so the model must live until the process ends.
    Holdings last;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      Holdings now = Look(*model);
      if (options.show_users) Report(last, now);
      if (options.traffic > 0) {
        for (const auto& [email, tags] : now) {
          model->AddTraffic(email, options.traffic, options.traffic);
        }
      }
      last = std::move(now);
    }
  }).detach();
}

}  // namespace coresim
