#include "client/class_filter.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "client/coco_names.h"

namespace framelens::app {

namespace {

std::string lowered(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<std::uint32_t> class_of(const std::string& item) {
  std::uint32_t id = 0;
  const char* last = item.data() + item.size();
  const auto [end, error] = std::from_chars(item.data(), last, id);
  if (error == std::errc() && end == last && !item.empty()) {
    if (id < kCocoClassCount) return id;
    return std::nullopt;
  }
  const std::string wanted = lowered(item);
  for (std::uint32_t c = 0; c < kCocoClassCount; ++c) {
    if (coco_class_name(c) == wanted) return c;
  }
  return std::nullopt;
}

}  // namespace

bool keeps_class(const ClassSet& classes, std::uint32_t class_id) {
  return classes.empty() || classes.count(class_id) != 0;
}

std::vector<std::string> nearest_class_names(const std::string& word, std::size_t count) {
  const std::string wanted = lowered(word);
  std::vector<std::pair<std::size_t, std::uint32_t>> ranked;
  for (std::uint32_t c = 0; c < kCocoClassCount; ++c) {
    ranked.emplace_back(edit_distance(wanted, coco_class_name(c)), c);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> names;
  for (std::size_t i = 0; i < ranked.size() && i < count; ++i) {
    names.push_back(coco_class_name(ranked[i].second));
  }
  return names;
}

ClassListResult parse_class_list(const std::vector<std::string>& items) {
  ClassListResult result;
  for (const std::string& raw : items) {
    const std::string item = trimmed(raw);
    if (item.empty()) continue;
    if (const auto id = class_of(item)) {
      result.classes.insert(*id);
      continue;
    }
    std::string nearest;
    for (const std::string& name : nearest_class_names(item)) {
      nearest += (nearest.empty() ? "" : ", ") + ("\"" + name + "\"");
    }
    const bool number = item.find_first_not_of("0123456789") == std::string::npos;
    result.problem =
        "\"" + item + "\" is no COCO class" +
        (number ? std::string(" (ids are 0 to 79)") : "; the nearest names are " + nearest);
    return result;
  }
  if (result.classes.empty()) result.problem = "the list names no class";
  return result;
}

std::string class_names_text(const ClassSet& classes) {
  std::string text;
  for (const std::uint32_t c : classes) text += (text.empty() ? "" : ", ") + coco_class_name(c);
  return text;
}

}  // namespace framelens::app
