// --config FILE: every command-line option read from a TOML or INI file (CLI11's own config
// support), so that a deployment is one file; options on the command line override it.
#ifndef FRAMELENS_APP_CONFIG_FILE_H
#define FRAMELENS_APP_CONFIG_FILE_H

#include <string>

#include <CLI/CLI.hpp>

namespace framelens::app {

// An example file, shown by --help and the README.
extern const char kConfigExample[];

// Adds --config to app: keys are the long option names without their dashes, lists are TOML
// arrays; a key that names no option is an error.
void add_config_option(CLI::App& app);

// The text of a parse error, with an unknown key of the config file named as such.
std::string describe_parse_error(const CLI::Error& error);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_CONFIG_FILE_H
