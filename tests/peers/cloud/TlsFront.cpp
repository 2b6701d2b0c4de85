/*
 * Puts TLS in front of a plain loopback server. The constructor makes the keys and both
 * certificates, writes the CA file, binds the socket and starts one accepting thread, which gives
 * each connection a relay thread of its own. A relay does the handshake, connects to the backend
 * and copies bytes both ways until a side closes or stop() runs. The threads share openFds_ and
 * relays_ under mutex_, and stopping_ as the signal to end; keys_ must outlive them.
 */
#include "peers/cloud/TlsFront.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace cloudpeer {

// Owns the OpenSSL objects. The free functions accept null, so a partly filled Keys can be
// destroyed too.
struct TlsFront::Keys {
    EVP_PKEY* caKey = nullptr;
    X509* caCert = nullptr;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    SSL_CTX* ctx = nullptr;
    ~Keys()
    {
        SSL_CTX_free(ctx);
        X509_free(cert);
        EVP_PKEY_free(key);
        X509_free(caCert);
        EVP_PKEY_free(caKey);
    }
};

namespace {

// The context names issuer and subject because some values are computed from them: "hash" is taken
// from the subject's public key, so the key must be set on cert before this is called.
void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("cannot make a certificate extension");
    // X509_add_ext stores a copy, at the end for -1, so ext is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate: the subject doubles as issuer and key signs. The
// caller owns the result.
X509* makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool ca, long serial)
{
    X509* cert = X509_new();
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago, which tolerates small clock differences, until seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* issuerCert = issuer ? issuer : cert;
    if (ca) {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, issuerCert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

} // namespace

TlsFront::TlsFront(uint16_t port, uint16_t backendPort) : backendPort_(backendPort)
{
    // OpenSSL writes to the sockets itself: a client that hung up must not
    // end the program with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    keys_ = new Keys;
    keys_->caKey = EVP_EC_gen("P-256");
    keys_->key = EVP_EC_gen("P-256");
    if (!keys_->caKey || !keys_->key)
        throw std::runtime_error("cannot make keys");
    keys_->caCert = makeCertificate(keys_->caKey, "Cloud peer test CA", nullptr, nullptr, true, 1);
    keys_->cert = makeCertificate(keys_->key, "127.0.0.1", keys_->caCert, keys_->caKey, false, 2);

    // mkdtemp replaces the X's in place, so this must be a writable array.
    char dir[] = "/tmp/cloud-peer-ca-XXXXXX";
    if (!mkdtemp(dir))
        throw std::runtime_error("cannot make the CA folder");
    caDir_ = dir;
    caFile_ = caDir_ + "/ca.pem";
    FILE* file = std::fopen(caFile_.c_str(), "w");
    if (!file)
        throw std::runtime_error("cannot write the CA file");
    PEM_write_X509(file, keys_->caCert);
    std::fclose(file);

    keys_->ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(keys_->ctx, keys_->cert);
    SSL_CTX_use_PrivateKey(keys_->ctx, keys_->key);

    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 64) != 0)
        throw std::runtime_error("cannot listen for https");
    // With port 0 the system picks the port, so the real one is read back from the socket.
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since the thread uses keys_ and listenFd_ at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsFront::~TlsFront()
{
    // Relays use keys_->ctx, so they must be joined before the keys go.
    stop();
    delete keys_;
    std::error_code ec;
    std::filesystem::remove_all(caDir_, ec);
}

void TlsFront::stop()
{
    // Only the first call does the work; the destructor's call after an explicit stop() returns
    // here.
    if (stopping_.exchange(true))
        return;
    // Wakes the acceptor out of accept4. The descriptor is closed only after the join, so its
    // number cannot be reused while that thread still uses it.
    shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable())
        acceptor_.join();
    close(listenFd_);
    std::vector<std::thread> relays;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Wakes relays blocked on a socket. They are joined outside the lock, because each takes
        // mutex_ to clean up before it ends.
        for (int fd : openFds_)
            shutdown(fd, SHUT_RDWR);
        relays.swap(relays_);
    }
    for (auto& t : relays)
        t.join();
}

void TlsFront::acceptLoop()
{
    while (!stopping_) {
        const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (stopping_)
                return;
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            close(client);
            return;
        }
        // Registered before the thread starts, so that stop() can reach the socket and the relay
        // finds it to erase.
        openFds_.push_back(client);
        relays_.emplace_back([this, client] { relay(client); });
    }
}

void TlsFront::relay(int client)
{
    SSL* ssl = SSL_new(keys_->ctx);
    SSL_set_fd(ssl, client);
    int backend = -1;
    if (SSL_accept(ssl) == 1) {
        backend = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(backendPort_);
        if (connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // If stop() has already gone through the list, it misses this socket, but
                // stopping_ is then set and the loop below does not start.
                openFds_.push_back(backend);
            }
            char buffer[1 << 16];
            bool open = true;
            while (open && !stopping_) {
                // Bytes OpenSSL has already decrypted do not show in poll, so they are read first
                // without waiting.
                if (SSL_pending(ssl) == 0) {
                    pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
                    // The 200 ms limit lets the loop look at stopping_ even when both sides are
                    // silent.
                    if (poll(fds, 2, 200) < 0)
                        break;
                    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                        const ssize_t n = recv(backend, buffer, sizeof buffer, 0);
                        if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) <= 0)
                            break;
                    }
                    // The client socket is blocking: SSL_read without waiting input would hold up
                    // the backend's data.
                    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                }
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) {
                    const int e = SSL_get_error(ssl, n);
                    open = e == SSL_ERROR_WANT_READ;
                    continue;
                }
                // send may take only part: of 1000 bytes it may accept 600, and the next round
                // sends 400 from offset 600.
                for (int sent = 0; sent < n;) {
                    const ssize_t k = send(backend, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                    if (k <= 0) {
                        open = false;
                        break;
                    }
                    sent += static_cast<int>(k);
                }
            }
        }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    // Erasing and closing under one lock keeps stop() from shutting down a number that was closed
    // and given to another socket. A backend that never connected is not in the list, but is still
    // closed here.
    std::lock_guard<std::mutex> lock(mutex_);
    if (backend >= 0) {
        std::erase(openFds_, backend);
        close(backend);
    }
    std::erase(openFds_, client);
    close(client);
}

} // namespace cloudpeer
