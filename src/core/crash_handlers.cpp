// Last-resort handlers: fatal signals write the faulting thread's stack to "fault_latest.log";
// an exception that reaches std::terminate is logged before the process ends.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>

#include "core/logging.h"

namespace kivo {

namespace {

std::atomic<int> g_fault_fd{-1};
std::function<void(const std::exception_ptr&)> g_crash_reporter;

void write_str(int fd, const char* s) {
  std::size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

void write_num(int fd, long v) {
  char buf[24];
  int i = sizeof buf - 1;
  buf[i] = '\0';
  const bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && i > 1);
  if (neg) buf[--i] = '-';
  write_str(fd, buf + i);
}

const char* signal_label(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (access violation)";
    case SIGABRT: return "SIGABRT (abort)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGILL: return "SIGILL (illegal instruction)";
    default: return "fatal signal";
  }
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Only async-signal-safe calls in here: write(2) and backtrace_symbols_fd, whose library is
// loaded at install time so the handler never allocates.
void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const int fd = g_fault_fd.load();
  if (fd >= 0) {
    write_str(fd, "Fatal fault: ");
    write_str(fd, signal_label(sig));
    write_str(fd, "\nSignal: ");
    write_num(fd, sig);
    write_str(fd, "\nPID: ");
    write_num(fd, static_cast<long>(::getpid()));
    write_str(fd, "\nThread id: ");
    write_num(fd, static_cast<long>(::gettid()));
    if (info) {
      write_str(fd, "\nFault address: ");
      write_num(fd, static_cast<long>(reinterpret_cast<std::uintptr_t>(info->si_addr)));
    }
    write_str(fd, "\nStack of the faulting thread (most recent call first):\n");
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, fd);
    write_str(fd, "\n");
    ::fsync(fd);
  }
  // Let the default action (core dump, exit status) happen as if nothing was installed.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_terminate() {
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    if (auto e = std::current_exception()) {
      if (g_crash_reporter) {
        g_crash_reporter(e);
      } else {
        handle_exception(e);
      }
    }
  }
  std::abort();
}

}  // namespace

void set_fault_report_fd(int fd) { g_fault_fd.store(fd); }

void set_crash_reporter(std::function<void(const std::exception_ptr&)> reporter) {
  g_crash_reporter = std::move(reporter);
}

void install_crash_handlers() {
  AppLogger::instance();  // opens "fault_latest.log" and hands it to the signal handler
  void* prime[2];
  ::backtrace(prime, 2);  // loads the unwinder now, not inside a signal handler

  // A separate stack, so a stack overflow can still be reported.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa{};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);

  std::set_terminate(on_terminate);
}

}  // namespace kivo
