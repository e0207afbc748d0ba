#pragma once

// A bench program started again in its serve mode on the server cores, so that the server's
// processor time and memory are its own: it serves until its standard input closes, and tells
// its port on a line "port N".

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

class ServerProcess {
 public:
  // Runs `taskset -c <cores> <self> <arguments...>` with pipes on its standard input and output.
  ServerProcess(const std::string& cores, const std::string& self,
                const std::vector<std::string>& arguments) {
    std::vector<std::string> words{"taskset", "-c", cores, self};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    readPort(out[0]);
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
  void readPort(int output) {
    FILE* printed = ::fdopen(output, "r");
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
