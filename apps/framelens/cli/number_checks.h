// Checks of numeric option values that say what is wrong: a text that is no number at all is
// told apart from a number out of range.
#ifndef FRAMELENS_APP_NUMBER_CHECKS_H
#define FRAMELENS_APP_NUMBER_CHECKS_H

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace framelens::app {

// The error for value as a whole number in min..max, or nothing when it is one.
std::optional<std::string> whole_number_problem(const std::string& value, long long min,
                                                long long max);
// The same for a decimal number such as 12.5.
std::optional<std::string> decimal_number_problem(const std::string& value, double min, double max);

CLI::Validator whole_number(long long min, long long max);
CLI::Validator decimal_number(double min, double max);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_NUMBER_CHECKS_H
