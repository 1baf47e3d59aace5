#pragma once
// Loopback HTTPS servers for the update tests and benchmark: a certificate
// authority made by openssl for the run, and the Python server script on
// 127.0.0.1. Nothing here talks to any other address.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace orvelle_desktop_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Setting up a server is not what is tested: failures throw.
inline void require(bool ok, const std::string& what) {
    if (!ok)
        throw std::runtime_error(what);
}

// Runs a fixed command line of the test (no outside input in it).
inline void run(const std::string& command) {
    require(std::system((command + " >/dev/null 2>&1").c_str()) == 0, command);
}

// A throw-away certificate authority ("ca.pem") and a certificate for
// 127.0.0.1 it signed ("server.pem", "server.key") in `dir`.
inline void make_authority(const std::filesystem::path& dir) {
    const std::string w = dir.native();
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "/CN=test-ca -keyout '" +
        w + "/ca.key' -out '" + w + "/ca.pem'");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
        "-keyout '" +
        w + "/server.key' -out '" + w + "/server.csr'");
    std::ofstream(dir / "ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    run("openssl x509 -req -in '" + w + "/server.csr' -CA '" + w + "/ca.pem' -CAkey '" + w +
        "/ca.key' -CAcreateserial -days 2 -extfile '" + w + "/ext' -out '" + w + "/server.pem'");
}

// The server script (https_server.py) on a free loopback port, serving the
// files of `root`; stopped by `stop`.

struct Server {
    pid_t pid = -1;
    int stdin_fd = -1;
    int port = 0;
    fs::path root;

    void start(const std::string& script, const fs::path& dir, const fs::path& cert,
               const fs::path& key) {
        root = dir;
        fs::create_directories(root);
        int in[2], out[2];
        require(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0, "pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = {"python3", script, root.native(), cert.native(),
                                         key.native()};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        require(::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ) == 0,
                "python3 did not start");
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_fd = in[1];
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char buf[64];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        port = std::atoi(line.c_str());
        require(port > 0, "the test server did not start");
    }
    void stop() {
        if (pid <= 0)
            return;
        ::close(stdin_fd);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    std::string site() const { return "https://127.0.0.1:" + std::to_string(port); }
    void put(const std::string& name, std::string_view bytes) const {
        std::ofstream(root / name, std::ios::binary) << bytes;
    }
    void routes(const std::string& json) const { put("routes.json", json); }
};

}  // namespace orvelle_desktop_testing
