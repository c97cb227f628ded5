// The program's entry: start-up, command table, exit status.
#pragma once

#include <string>
#include <vector>

namespace lanbeam {

// Runs the command line (program name first) and returns the exit status.
int runMain(std::vector<std::string> args);

}  // namespace lanbeam
