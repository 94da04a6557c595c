/*
 * Takes a broker URL apart from left to right: scheme, credentials check, path check, host, then
 * port. The unread part stays in rest, a view into the caller's string, and the host is copied out
 * only once it has passed its checks. The first problem found ends the parse with its reason, so
 * the order of the checks decides which message the user sees.
 */
#include "mqtt/mqtt_url.h"

#include <charconv>
#include <string_view>

namespace framelens::app {

std::optional<MqttAddress> parse_mqtt_url(const std::string& url, std::string* problem) {
  const auto fail = [&](const std::string& why) -> std::optional<MqttAddress> {
    if (problem != nullptr) *problem = why;
    return std::nullopt;
  };
  constexpr std::string_view kScheme = "mqtt://";
  const std::string_view text(url);
  if (text.substr(0, kScheme.size()) != kScheme) {
    return fail("expected mqtt://HOST[:PORT] (plain MQTT; mqtts and websockets are not supported)");
  }
  std::string_view rest = text.substr(kScheme.size());
  // Looked for before the path and the host, so that such a URL gets this message and not one
  // about a stray character.
  if (rest.find('@') != std::string_view::npos) {
    return fail(
        "the URL holds credentials: give the user in FRAMELENS_MQTT_USER and the password in "
        "FRAMELENS_MQTT_PASSWORD (or a config file) instead");
  }
  // One trailing slash is accepted; a second one is still there for the path check.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#") != std::string_view::npos) {
    return fail("expected mqtt://HOST[:PORT] without a path");
  }
  MqttAddress address;
  std::string_view host = rest;
  const bool bracketed = !rest.empty() && rest.front() == '[';
  if (bracketed) {  // [IPv6]:port
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail("unclosed [ in the host");
    // For "[::1]:1884" the host becomes "::1" and rest ":1884"; without a port rest is empty.
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return fail("expected :PORT after ]");
  } else {
    const std::size_t colon = rest.rfind(':');
    host = colon == std::string_view::npos ? rest : rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (host.empty()) return fail("the host is missing");
  // The split was at the last colon, so a bare "::1" leaves ":" as the host and is caught here.
  if (!bracketed && host.find(':') != std::string_view::npos) {
    return fail("expected mqtt://HOST[:PORT] (an IPv6 address goes in brackets: mqtt://[::1])");
  }
  for (const char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' ||
                         (bracketed && c == ':');
    if (!allowed) return fail("the host holds a character hosts do not have");
  }
  address.host = std::string(host);
  if (!rest.empty()) {
    const std::string_view digits = rest.substr(1);
    int port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars stops at the first character that is no digit, so "18x" is caught by the end
    // check, and a number too large for int by the error. A colon with nothing after it fails as
    // well.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        port < 1 || port > 65535) {
      return fail("the port must be a number from 1 to 65535");
    }
    address.port = port;
  }
  return address;
}

}  // namespace framelens::app
