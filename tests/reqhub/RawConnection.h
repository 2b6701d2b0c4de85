#pragma once

// A plain TCP connection for requests no HTTP client library would send
// (malformed, partial, slow), with reads that wait a bounded time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace reqhubtest {

class RawConnection {
public:
    // `receiveBuffer` > 0 sets a small socket receive buffer (a slow reader).
    explicit RawConnection(uint16_t port, const char* address = "127.0.0.1", int receiveBuffer = 0)
    {
        const bool v6 = std::strchr(address, ':') != nullptr;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        int rc;
        if (v6) {
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_port = htons(port);
            ::inet_pton(AF_INET6, address, &addr.sin6_addr);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } else {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            ::inet_pton(AF_INET, address, &addr.sin_addr);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        connected_ = rc == 0;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }

    bool send(const std::string& text)
    {
        size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // What arrives within `timeout` in one read (at most `limit` bytes); empty
    // when nothing came or the server closed.
    std::string readSome(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000), size_t limit = 65536)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return {};
        std::string data(limit, '\0');
        const ssize_t n = ::recv(fd_, data.data(), data.size(), 0);
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
        closed_ = n <= 0;
        return data;
    }

    // Everything until the server closes, or until `timeout` passes without a byte.
    std::string readToEnd(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
    {
        std::string all;
        closed_ = false;
        while (!closed_) {
            std::string part = readSome(timeout);
            if (part.empty())
                break;
            all += part;
        }
        return all;
    }

    // True once a read saw the server close the connection.
    bool closedByServer() const { return closed_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

} // namespace reqhubtest
