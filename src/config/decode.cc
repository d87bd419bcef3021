#include "config/decode.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace config {
namespace {

using yaml::Kind;
using yaml::Node;
using yaml::Tag;

// The decoding methods return nothing: failures go to errors_. Null is accepted by each of them,
// either by leaving the target as it was or, in Text, by storing an empty string.
class Decoder {
 public:
  struct Field {
    std::string_view key;
    std::function<void(const Node&)> decode;
  };

  // A record named type (as in "config.Metrics") from a mapping.
  void Record(const Node& n, std::string_view type,
              std::initializer_list<Field> fields) {
    // Null has to be tested before the kind: it is a scalar, so a section left blank, as in
    // "cache:" with nothing after it, would otherwise be a type error.
    if (n.IsNull()) return;
    if (n.kind != Kind::kMapping) return TypeError(n, type);
    for (const auto& [key, value] : n.entries) {
      const Field* field = nullptr;
      for (const Field& f : fields) {
        if (f.key == key->text) field = &f;
      }
      // An unknown key costs one message, and its value is not looked into.
      if (field == nullptr) {
        errors_.push_back(
            absl::StrFormat("line %d: field %s not found in type %s", key->line,
                            key->text, type));
      } else {
        field->decode(*value);
      }
    }
  }

  void Text(const Node& n, std::string* out) {
    // Any scalar will do, so 8080 or true is kept as the text it was written with. A null may
    // carry a spelling too, hence the separate test that stores an empty string instead.
    if (n.kind != Kind::kScalar) return TypeError(n, "string");
    *out = n.IsNull() ? "" : n.text;
  }

  // Null leaves the text absent, like every other key's zero.
  void OptionalText(const Node& n, std::optional<std::string>* out) {
    if (n.IsNull()) return;
    std::string text;
    // On a sequence or mapping Text leaves text empty and the target becomes present but empty;
    // the recorded error makes DecodeConfig drop the record anyway.
    Text(n, &text);
    *out = std::move(text);
  }

  void Bool(const Node& n, bool* out) {
    if (n.IsNull()) return;
    // Testing the tag refuses a quoted "true", which is text.
    if (n.kind != Kind::kScalar || n.tag != Tag::kBool) {
      return TypeError(n, "bool");
    }
    *out = yaml::BoolValue(n.text);
  }

  void Float(const Node& n, double* out) {
    if (n.IsNull()) return;
    std::optional<double> v;
    if (n.kind == Kind::kScalar) v = yaml::NumberValue(n);
    if (!v) return TypeError(n, "float64");
    *out = *v;
  }

  void Int(const Node& n, int64_t* out) {
    if (n.IsNull()) return;
    std::optional<double> v;
    if (n.kind == Kind::kScalar && n.tag == Tag::kInt) v = yaml::NumberValue(n);
    if (!v || *v != static_cast<double>(static_cast<int64_t>(*v))) {
      return TypeError(n, "int");
    }
    *out = static_cast<int64_t>(*v);
  }

  void Texts(const Node& n, std::vector<std::string>* out) {
    if (n.IsNull()) return;
    if (n.kind != Kind::kSequence) return TypeError(n, "[]string");
    // Sized up front so that each item keeps its position; a bad item stays empty, adds its own
    // error and does not stop the others.
    out->assign(n.items.size(), "");
    for (size_t i = 0; i < n.items.size(); ++i) Text(*n.items[i], &(*out)[i]);
  }

  const std::vector<std::string>& errors() const { return errors_; }

 private:
  // Scalars are shown by their text, cut to seven bytes and "..." when
  // longer than ten.
  void TypeError(const Node& n, std::string_view type) {
    std::string shown;
    if (n.kind == Kind::kScalar) {
      std::string_view text = n.text;
      if (text.size() > 10) {
        size_t cut = 7;
        // text[cut] is the first byte dropped. If it is a continuation byte the cut would split a
        // character, so it moves back: with a two-byte letter at bytes 6 and 7, cut goes from 7 to
        // 6 and the whole letter is left out.
        while (cut > 0 &&
               (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
          --cut;  // keep whole UTF-8 characters
        }
        shown = " `" + std::string(text.substr(0, cut)) + "...`";
      } else {
        shown = " `" + std::string(text) + "`";
      }
    }
    errors_.push_back(absl::StrFormat("line %d: cannot unmarshal %s%s into %s",
                                      n.line, yaml::ShortTag(n), shown, type));
  }

  // In the order the walk meets the problems, which follows the document and not the field tables.
  std::vector<std::string> errors_;
};

void DecodeSections(Decoder& d, const Node& root, Config* c) {
  using F = Decoder::Field;
  auto text = [&d](std::string* out) {
    return [&d, out](const Node& n) { d.Text(n, out); };
  };
  auto flag = [&d](bool* out) {
    return [&d, out](const Node& n) { d.Bool(n, out); };
  };
  d.Record(
      root, "config.Config",
      {
          F{"core", text(&c->Core)},
          F{"listen", text(&c->Listen)},
          F{"maxConnections",
            [&](const Node& n) { d.Int(n, &c->MaxConnections); }},
          F{"cache",
            [&](const Node& n) {
              client::TLS& tls = c->Cache.TLS;
              d.Record(n, "client.Config",
                       {F{"address", text(&c->Cache.Address)},
                        F{"keepalive", text(&c->Cache.Keepalive)},
                        F{"timeout", text(&c->Cache.Timeout)},
                        F{"tls", [&](const Node& v) {
                            d.Record(v, "client.TLS",
                                     {F{"ca", text(&tls.CA)},
                                      F{"cert", text(&tls.Cert)},
                                      F{"key", text(&tls.Key)},
                                      F{"serverName", text(&tls.ServerName)}});
                          }}});
            }},
          F{"logger",
            [&](const Node& n) {
              d.Record(n, "logger.Config",
                       {F{"debug", flag(&c->Logger.Debug)},
                        F{"encode", text(&c->Logger.Encode)},
                        F{"loglevel", text(&c->Logger.LogLevel)}});
            }},
          F{"options",
            [&](const Node& n) {
              d.Record(n, "config.Options",
                       {F{"flow", text(&c->Options.Flow)},
                        F{"encryption", text(&c->Options.Encryption)}});
            }},
          F{"inbounds",
            [&](const Node& n) {
              d.Record(n, "config.Inbounds",
                       {F{"shadowsocks", flag(&c->Inbounds.Shadowsocks)},
                        F{"openvpn", flag(&c->Inbounds.OpenVPN)},
                        F{"trojan", text(&c->Inbounds.Trojan)},
                        F{"vless", text(&c->Inbounds.Vless)},
                        F{"vmess", text(&c->Inbounds.Vmess)}});
            }},
          F{"endpoints",
            [&](const Node& n) {
              d.Record(
                  n, "config.Endpoints",
                  {F{"clash", text(&c->Endpoints.Clash)},
                   F{"core",
                     [&](const Node& v) { d.Texts(v, &c->Endpoints.Core); }},
                   F{"timeout", text(&c->Endpoints.Timeout)},
                   F{"keepalive", text(&c->Endpoints.Keepalive)}});
            }},
          F{"metrics",
            [&](const Node& n) {
              d.Record(n, "config.Metrics",
                       {F{"trafficRatio",
                          [&](const Node& v) {
                            d.Float(v, &c->Metrics.TrafficRatio);
                          }},
                        F{"updateInterval", text(&c->Metrics.UpdateInterval)},
                        F{"stateFile", text(&c->Metrics.StateFile)},
                        F{"batchStats", flag(&c->Metrics.BatchStats)},
                        F{"resync", text(&c->Metrics.Resync)}});
            }},
          F{"openvpn",
            [&](const Node& n) {
              d.Record(n, "config.OpenVPN", {F{"status", [&](const Node& v) {
                                                 d.OptionalText(
                                                     v, &c->OpenVPN.Status);
                                               }}});
            }},
          F{"telemetry",
            [&](const Node& n) {
              d.Record(n, "config.Telemetry",
                       {F{"listen", text(&c->Telemetry.Listen)}});
            }},
          F{"auth",
            [&](const Node& n) {
              d.Record(n, "config.Auth",
                       {F{"fallback", text(&c->Auth.Fallback)}});
            }},
      });
}

}  // namespace

absl::StatusOr<Config> DecodeConfig(const yaml::NodePtr& root) {
  Config config;
  if (!root) return config;
  Decoder decoder;
  DecodeSections(decoder, *root, &config);
  if (decoder.errors().empty()) return config;
  std::string message = "yaml: unmarshal errors:";
  for (const std::string& e : decoder.errors())
    absl::StrAppend(&message, "\n  ", e);
  return absl::InvalidArgumentError(message);
}

}  // namespace config
