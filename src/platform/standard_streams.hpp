#pragma once

// The few process facilities of a small command-line tool (the stand-in interpreter): its own
// arguments, unbuffered writes to its standard streams, and starting a program that shares them.
// The service's log lines go through writeStandardError as well.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace planomat::platform {

// The program's arguments after its name, as UTF-8 whatever the system's own encoding.
std::vector<std::string> programArguments(int argc, char** argv);

// Written straight to the stream, so that output and error interleave as they were written.
bool writeStandardOutput(std::string_view data);
bool writeStandardError(std::string_view data);

// One line from standard input without its line end; on a terminal (a console) the typed
// characters are not echoed. None at the end of the input before any character.
std::optional<std::string> readSecretLine();

// The value of an environment variable as UTF-8, or none when it is not set.
std::optional<std::string> environmentValue(const std::string& name);

// Starts `program`, searched on the PATH, with our standard streams and `arguments`; it is not
// waited for and goes on running after we end.
bool startSharingStreams(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace planomat::platform
