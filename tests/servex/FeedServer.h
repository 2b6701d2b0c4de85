/*
 * Listens on a socket whose port the system picks and runs the accept loop on a thread that lives
 * from the constructor to the destructor. A test sets the reply with answer(), gives url() to the
 * code it tests and then reads targets(). The mutex guards the reply and the recorded targets,
 * which the test and the server thread share.
 */
#pragma once

// A small HTTP server of the tests' own on a loopback port: it answers
// every request with the status and body it is given and remembers the
// request targets it saw. One connection at a time; each is closed after
// its reply.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace newstest {

class FeedServer {
public:
    FeedServer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the zeroed address is 0, which asks the system for a free one; getsockname
        // then tells which it was.
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Listening starts before the constructor returns, so a client that connects at once is
        // queued even if the thread is not yet running.
        listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }

    ~FeedServer()
    {
        // The flag comes first, then the shutdown, which wakes a waiting accept4 with an error so
        // that the thread can be joined.
        stopping_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }

    void answer(int status, std::string body)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    std::vector<std::string> targets() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return targets_;
    }

private:
    void serve()
    {
        while (!stopping_) {
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            std::string request;
            char buffer[4096];
            // A request may arrive in pieces, so reading goes on until the blank line after the
            // headers. A body is not waited for.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            std::string reply;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // For "GET /news?a=1 HTTP/1.1" start is 4 and the target ends before the second
                // space, giving "/news?a=1". If the client closed without sending anything, start
                // wraps to 0 and an empty target is recorded.
                const size_t start = request.find(' ') + 1;
                targets_.push_back(request.substr(start, request.find(' ', start) - start));
                reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\n"
                        "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
            }
            size_t sent = 0;
            while (sent < reply.size()) {
                // One send may take only part of the reply, hence the offset. MSG_NOSIGNAL turns a
                // client that has gone into an error instead of a signal that ends the test
                // program.
                const ssize_t n = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            close(client);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    int status_ = 200;
    std::string body_ = R"({"News": []})";
    std::vector<std::string> targets_;
};

} // namespace newstest
