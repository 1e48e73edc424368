#pragma once

// Runs one piece of work on several threads at once, for the stages whose parts are
// independent (each writes its own part of the result).

#include <exception>
#include <thread>
#include <vector>

namespace morvex {

// Calls body(t) for t = 0..threads - 1, each on a thread of its own (t = 0 on the calling
// thread), and returns when all have returned. An exception from a body is rethrown after all
// have ended, the one of the lowest t when several throw. threads < 2 calls body(0) alone.
template <class Body>
void OnThreads(int threads, Body&& body) {
    if (threads < 2) {
        body(0);
        return;
    }
    std::vector<std::exception_ptr> errors(static_cast<size_t>(threads));
    std::vector<std::thread> others;
    others.reserve(static_cast<size_t>(threads - 1));
    for (int t = 1; t < threads; ++t) {
        others.emplace_back([&body, &errors, t] {
            try {
                body(t);
            } catch (...) {
                errors[t] = std::current_exception();
            }
        });
    }
    try {
        body(0);
    } catch (...) {
        errors[0] = std::current_exception();
    }
    for (std::thread& thread : others) thread.join();
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace morvex
