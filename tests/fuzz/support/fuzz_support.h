// What the harnesses share: program exits caught and turned back into a
// return (harnesses are linked with --wrap=exit), private namespaces so that
// code which writes files, sends signals or opens sockets cannot reach the
// host, and the descriptors a run left open closed again.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string>

// Runs fn(arg). Returns -1 when it came back, else the status it passed to
// exit(). Blocks the code still held when it exited are not reported as
// leaks (a real process ends there); blocks lost on a path that returned are.
int fuzz_catch_exit(void (*fn)(void *), void *arg);

template <typename F> int fuzz_catch_exit(F &&f)
{
    return fuzz_catch_exit([](void *p) { (*static_cast<F *>(p))(); }, &f);
}

enum {
    FUZZ_MOUNTS = 1,  // private mount namespace, tmpfs over /var and /run
    FUZZ_NET = 2,     // own network namespace with lo up
    FUZZ_IPC = 4,     // own System V IPC namespace
};
// Call from LLVMFuzzerInitialize; ends the process when it cannot be done.
void fuzz_isolate(int what);

// With FUZZ_MOUNTS: /proc becomes a tmpfs for files the harness writes there
// (fuzz_write_file), besides links to a real procfs for self,
// thread-self, sys, net and the process's own number, so the sanitizers
// keep their view of the process.
void fuzz_private_proc();
void fuzz_write_file(const char *path, const std::string &content);

// Closes every descriptor that was not open at the first call. Call it first
// thing in every run: by then the fuzzer's own descriptors exist.
void fuzz_close_new_fds();

// Splits data at the first occurrence of sep: head before it, tail after it
// (tail empty and false when sep does not occur).
bool fuzz_split(const uint8_t *data, size_t size, const char *sep, std::string *head, std::string *tail);
