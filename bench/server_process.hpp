#pragma once

// A bench program started again in its serve mode on the server cores, so that the server's
// processor time and memory are its own: it serves until its standard input closes, and tells
// its port on a line "port N".

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace planomat::bench {

// A field of /proc/<pid>/status, read in KiB, in MiB; 0 when it is not there.
inline double statusMiB(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    }
  }
  return 0;
}

// A started child: its process, the pipe to its standard input, and its standard output.
struct ServeChild {
  pid_t pid = -1;
  int input = -1;
  FILE* output = nullptr;
};

// Runs `taskset -c <cores> <self> <arguments...>` with pipes on its standard input and output;
// its standard error goes to `errorLog` when one is named, and `descriptorLimit` lowers its
// limit of open files.
inline ServeChild startServeChild(const std::string& cores, const std::string& self,
                                  const std::vector<std::string>& arguments,
                                  const std::string& errorLog = {},
                                  std::optional<rlim_t> descriptorLimit = {}) {
  std::vector<std::string> words{"taskset", "-c", cores, self};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ServeChild child;
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    if (!errorLog.empty()) {
      int log = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) ::dup2(log, STDERR_FILENO);
    }
    if (descriptorLimit) {
      rlimit lowered{*descriptorLimit, *descriptorLimit};
      ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  child.input = in[1];
  child.output = ::fdopen(out[0], "r");
  return child;
}

class ServerProcess {
 public:
  // Runs `taskset -c <cores> <self> <arguments...>` with pipes on its standard input and output.
  ServerProcess(const std::string& cores, const std::string& self,
                const std::vector<std::string>& arguments) {
    ServeChild child = startServeChild(cores, self, arguments);
    pid_ = child.pid;
    stdin_ = child.input;
    readPort(child.output);
  }
  ~ServerProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }
  double rssMiB() const { return statusMiB(pid_, "VmRSS"); }
  double peakMiB() const { return statusMiB(pid_, "VmHWM"); }

 private:
  void readPort(FILE* printed) {
    char line[256];
    unsigned port = 0;
    while (printed && std::fgets(line, sizeof line, printed)) {
      if (std::sscanf(line, "port %u", &port) == 1) {
        port_ = static_cast<unsigned short>(port);
        break;
      }
    }
    if (printed) std::fclose(printed);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  unsigned short port_ = 0;
};

}  // namespace planomat::bench
