#include "cli/camera_sections.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <map>
#include <set>
#include <string>

#include "zones/zone_bounds.h"

namespace framelens::app {

namespace {

// The analysis flags a section may switch on for its camera.
const std::set<std::string> kAnalysisKeys = {"objects", "track", "faces", "track-faces", "parking"};

struct Section {
  std::string name;
  std::map<std::string, std::vector<std::string>> keys;  // in the file's order is not needed
};

std::string joined(const std::vector<std::string>& inputs, const char* separator) {
  std::string text;
  for (const std::string& input : inputs) text += (text.empty() ? "" : separator) + input;
  return text;
}

[[noreturn]] void refuse(const Section& section, const std::string& text) {
  throw CLI::ConfigError("--config: [" + std::string(kCamerasSection) + "." + section.name +
                         "]: " + text);
}

std::string single(const Section& section, const std::string& key) {
  const std::vector<std::string>& inputs = section.keys.at(key);
  if (inputs.size() != 1) refuse(section, key + " takes one value");
  return inputs.front();
}

// What one section becomes: option name -> values in the per-camera form.
std::vector<std::pair<std::string, std::string>> translate(const Section& section) {
  if (!valid_camera_name(section.name)) {
    refuse(section, "a camera name is 1 to 32 letters, digits, - or _, not digits only");
  }
  if (section.keys.count("id") == 0) refuse(section, "give the camera's id (id = 2)");
  const std::string id_text = single(section, "id");
  long long id = 0;
  const auto [end, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  if (error != std::errc() || end != id_text.data() + id_text.size() || id < INT_MIN ||
      id > INT_MAX) {
    refuse(section, "id = " + id_text + " is not a camera id");
  }
  const std::string prefix = std::to_string(id);
  std::vector<std::pair<std::string, std::string>> out = {
      {"camera-name", prefix + "=" + section.name}};
  for (const auto& [key, inputs] : section.keys) {
    if (key == "id") continue;
    if (key == "source") {
      out.emplace_back("camera", prefix + "=" + single(section, key));
    } else if (kAnalysisKeys.count(key) != 0) {
      const std::string value = single(section, key);
      if (value != "true" && value != "false") refuse(section, key + " is true or false");
      if (value == "true") out.emplace_back(key, prefix);
    } else if (key == "classes" || key == "object-snapshots") {
      out.emplace_back(key, prefix + ":" + joined(inputs, ","));
    } else if (key == "zones" || key == "min-face") {
      out.emplace_back(key, prefix + ":" + single(section, key));
    } else if (key == "conf") {
      out.emplace_back("camera-conf", prefix + "=" + single(section, key));
    } else {
      refuse(section, "unknown key \"" + key +
                          "\" (a camera section takes id, source, objects, track, faces, "
                          "track-faces, parking, classes, zones, conf, min-face and "
                          "object-snapshots)");
    }
  }
  if (section.keys.count("source") == 0) refuse(section, "give the camera's source");
  return out;
}

}  // namespace

std::vector<CLI::ConfigItem> fold_camera_sections(const std::vector<CLI::ConfigItem>& items) {
  std::vector<CLI::ConfigItem> kept;
  std::vector<Section> sections;
  std::map<std::string, std::size_t> section_index;
  for (const CLI::ConfigItem& item : items) {
    if (item.parents.empty() || item.parents.front() != kCamerasSection) {
      kept.push_back(item);
      continue;
    }
    if (item.name == "++" || item.name == "--") continue;  // CLI11's section marks
    if (item.parents.size() != 2) {
      throw CLI::ConfigError("--config: give each camera a section of its own, [" +
                             std::string(kCamerasSection) + ".NAME], with its keys under it");
    }
    const std::string& name = item.parents[1];
    auto found = section_index.find(name);
    if (found == section_index.end()) {
      found = section_index.emplace(name, sections.size()).first;
      sections.push_back(Section{name, {}});
    }
    std::vector<std::string>& inputs = sections[found->second].keys[item.name];
    inputs.insert(inputs.end(), item.inputs.begin(), item.inputs.end());
  }
  for (const Section& section : sections) {
    for (auto& [option, value] : translate(section)) {
      // CLI11 takes only the first item of a name, so a section's values join the file's own.
      auto same = std::find_if(kept.begin(), kept.end(), [&](const CLI::ConfigItem& item) {
        return item.parents.empty() && item.name == option;
      });
      if (same == kept.end()) {
        CLI::ConfigItem item;
        item.name = option;
        item.inputs = {value};
        kept.push_back(item);
      } else {
        same->inputs.push_back(value);
      }
    }
  }
  return kept;
}

}  // namespace framelens::app
