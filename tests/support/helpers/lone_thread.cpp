// lone-thread SECONDS PROGRAM [ARG...]
//
// Reads its standard input to the end, then forks: the parent exits 0 at
// once, and in the child, its standard streams on /dev/null as a daemon's
// (so it holds no pipe of its caller's), a thread runs PROGRAM with that
// input SECONDS later, while the child's main thread has already ended (pthread_exit).
// The kernel then shows the child as a zombie whose other thread still
// runs: a process that has not ended, though its stat says "Z".
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::string input;
char** command = nullptr;
double delaySeconds = 0;

void* runLater(void*) {
  std::this_thread::sleep_for(std::chrono::duration<double>(delaySeconds));
  int feed[2];
  if (::pipe(feed) != 0) ::_exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, feed[0], 0);
  posix_spawn_file_actions_addclose(&actions, feed[1]);
  pid_t pid = -1;
  if (posix_spawnp(&pid, command[0], &actions, nullptr, command, environ) != 0) ::_exit(2);
  ::close(feed[0]);
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(feed[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(feed[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  delaySeconds = std::atof(argv[1]);
  command = argv + 2;
  char buf[4096];
  for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) input.append(buf, static_cast<std::size_t>(n));
  if (::fork() != 0) return 0;
  const int devNull = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(devNull, fd);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, runLater, nullptr) != 0) return 2;
  pthread_exit(nullptr);
}
