#pragma once

// The https side of the cloud peer: accepts TLS connections on a loopback
// port and relays each, decrypted, to the peer's plain server. Its
// certificate (for 127.0.0.1 and localhost) is signed by a CA made when the
// front starts; caFile() is that CA's certificate (PEM), the file a client
// must trust.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cloudpeer {

class TlsFront {
public:
    TlsFront(uint16_t port, uint16_t backendPort);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    uint16_t port() const { return port_; }
    const std::string& caFile() const { return caFile_; }
    void stop();

private:
    void acceptLoop();
    void relay(int client);

    struct Keys;
    Keys* keys_ = nullptr;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    uint16_t backendPort_ = 0;
    std::string caDir_;
    std::string caFile_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> relays_;
    std::vector<int> openFds_;
};

} // namespace cloudpeer
