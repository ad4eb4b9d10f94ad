#pragma once
// The node's command line: --network/-n, --config/-c, --peers/-p, --help/-h.
#include <optional>
#include <string>
#include <vector>

namespace config {

/// The command-line record.
struct Args {
  std::string network = "mainnet";
  std::optional<std::string> config;
  std::optional<std::string> peers;
};

/// What parsing gave: the record, or the end of the process (help: text for
/// standard output and exit code 0; usage error: text for standard error and
/// exit code 2).
struct ArgsOutcome {
  std::optional<Args> args;
  int exit_code = 0;
  std::string out_text;
  std::string err_text;
};

/// Parses the arguments (the first is the program's path). Never exits.
ArgsOutcome parse_args(const std::vector<std::string>& argv);

/// Parses the process's own arguments; on help or a usage error writes the
/// text and ends the process (0 or 2).
Args parse_args(int argc, char** argv);

}  // namespace config
