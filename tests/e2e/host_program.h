// host_program.h - running configd-host and other programs from the tests of
// its output formats: to completion, or in the background until the test
// stops them. Output goes to files, so that a long-lived program never blocks
// on a full pipe.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch.h"

namespace hostprog {

namespace fs = std::filesystem;

inline const std::string host_program = std::string(CONFIGD_BINARY_DIR) + "/bin/configd-host";
inline const std::string server_json = std::string(CONFIGD_SOURCE_DIR) + "/machines/server.json";

using scratch::slurp;

// The full path of a program found in PATH (or /usr/sbin, /usr/bin), or "".
inline std::string find_program(const std::string &name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/usr/bin";
    std::stringstream ss(path);
    for (std::string dir; std::getline(ss, dir, ':');) {
        if (dir.empty()) continue;
        std::string p = dir + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

using scratch::ScratchDir;

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// A program running in the background with its output in two files.
class Process {
public:
    Process(const std::vector<std::string> &argv, const std::string &out_file, const std::string &err_file,
            const std::string &in_file = "/dev/null")
        : out_file_(out_file), err_file_(err_file) {
        pid_ = fork();
        if (pid_ == 0) {
            int in = open(in_file.c_str(), O_RDONLY);
            int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Process() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Whether the program is still running.
    bool running() {
        if (reaped_) return false;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    // Sends sig (none: let it end by itself) and waits for the end.
    Result finish(int sig = 0) {
        if (!reaped_) {
            if (sig) kill(pid_, sig);
            int st = 0;
            waitpid(pid_, &st, 0);
            reaped_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return {status_, slurp(out_file_), slurp(err_file_)};
    }
    std::string err() const { return slurp(err_file_); }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::string out_file_, err_file_;
};

// Runs configd-host with the arguments to its end.
inline Result run_host(const ScratchDir &dir, const std::vector<std::string> &args,
                       const std::string &in_file = "/dev/null") {
    std::vector<std::string> argv{host_program};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, dir / ".host.out", dir / ".host.err", in_file);
    return p.finish();
}

// Waits up to `seconds` for cond to hold.
inline bool eventually(const std::function<bool()> &cond, double seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// The bundled server with hostile names and values: quotes, backslashes and
// newlines that would read as further samples or statements if they were
// written as they are.
inline constexpr char hostile_model[] = "cpu \"board\"\\ x\nconfigd_fake{a=\"b\"} 1\n# TYPE x counter";
inline constexpr char hostile_name[] = "se\"r\\ial\nconfigd_evil 1 }; n0 -> n1; {";
inline constexpr char hostile_machine[] = "vorn7\"} 1\nconfigd_injected 1";

// Writes that machine to path: the first board controller's model, the name
// of its first child (a node name and so a node type) and the machine name.
inline void write_hostile_machine(const std::string &path) {
    nlohmann::ordered_json m = nlohmann::ordered_json::parse(slurp(server_json));
    std::function<nlohmann::ordered_json *(nlohmann::ordered_json &)> find =
        [&](nlohmann::ordered_json &n) -> nlohmann::ordered_json * {
        if (n["props"].value("name", "") == "bic") return &n;
        if (n.contains("children"))
            for (auto &c : n["children"])
                if (auto *r = find(c)) return r;
        return nullptr;
    };
    nlohmann::ordered_json *bic = find(m["firmware"]["root"]);
    ASSERT_NE(bic, nullptr);
    (*bic)["props"]["model"] = hostile_model;
    (*bic)["children"][0]["props"]["name"] = hostile_name;
    m["sysinfo"]["machine"] = hostile_machine;
    std::ofstream(path) << m.dump(1);
}

}  // namespace hostprog
