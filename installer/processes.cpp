#include "processes.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace installer {

#ifdef _WIN32

long long own_process_id() noexcept { return static_cast<long long>(GetCurrentProcessId()); }

bool process_running(long long pid) noexcept {
  if (pid <= 0) return true;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) == 0 || code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

#else

long long own_process_id() noexcept { return static_cast<long long>(getpid()); }

bool process_running(long long pid) noexcept {
  if (pid <= 0) return true;  // 0 and below name process groups, never one writer
  // Signal 0 only asks: the process is there unless the system knows no such id.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

#endif

}  // namespace installer
