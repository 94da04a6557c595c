/*
 * Validates the text of numeric options and words the complaint when it fails. Two functions do
 * the parsing and return an error message, or nothing for an acceptable value; two factories wrap
 * them as CLI11 validators for option definitions. A wrapper turns "nothing" into an empty string,
 * which is how a CLI11 validator signals success.
 */
#include "cli/number_checks.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace framelens::app {

namespace {

// Default stream formatting drops trailing zeros, so a limit of 100.0 reads "100" where
// std::to_string would give "100.000000".
std::string decimal_text(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

}  // namespace

std::optional<std::string> whole_number_problem(const std::string& value, long long min,
                                                long long max) {
  long long number = 0;
  const char* first = value.data();
  const char* last = value.data() + value.size();
  const auto [end, error] = std::from_chars(first, last, number);
  // from_chars stops at the first character it can't use, so "12x" fails the end check. A digit
  // string too long for long long is consumed whole and falls through to the range message below.
  if (value.empty() || end != last || error == std::errc::invalid_argument) {
    return value + " is not a whole number";
  }
  if (error == std::errc::result_out_of_range || number < min || number > max) {
    return value + " is outside " + std::to_string(min) + ".." + std::to_string(max);
  }
  return std::nullopt;
}

std::optional<std::string> decimal_number_problem(const std::string& value, double min,
                                                  double max) {
  // strtod would also take "inf", "nan" and hexadecimal; only plain decimals are meant here.
  const bool plain =
      !value.empty() && value.find_first_not_of("0123456789.-+eE") == std::string::npos;
  char* end = nullptr;
  const double number = plain ? std::strtod(value.c_str(), &end) : 0.0;
  // The character filter still lets "1-2" through; strtod stops at the second sign there, and the
  // end check refuses it.
  if (!plain || end != value.c_str() + value.size() || !std::isfinite(number)) {
    return value + " is not a number";
  }
  if (number < min || number > max) {
    return value + " is outside " + decimal_text(min) + ".." + decimal_text(max);
  }
  return std::nullopt;
}

CLI::Validator whole_number(long long min, long long max) {
  return CLI::Validator(
      [min, max](std::string& value) { return whole_number_problem(value, min, max).value_or(""); },
      "", "whole number");
}

CLI::Validator decimal_number(double min, double max) {
  return CLI::Validator(
      [min, max](std::string& value) {
        return decimal_number_problem(value, min, max).value_or("");
      },
      "", "number");
}

}  // namespace framelens::app
