// A TLS client made with OpenSSL directly, for peers the runtime never is:
// one without a certificate, or one that sends what it likes after the TLS
// handshake. Reads give up after five seconds.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/raw_socket.h"
#include "support/test_certificates.h"

namespace specdbi_test {

class RawTlsClient {
  public:
    using Bytes = std::vector<std::uint8_t>;

    // Connects to `port` on 127.0.0.1 and completes the TLS handshake,
    // trusting `caFile` and showing `own` (none: no certificate).
    RawTlsClient(int port, const std::string& caFile, const CertificateFiles* own)
        : context_(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX_set_min_proto_version(context_.get(), TLS1_3_VERSION);
        SSL_CTX_load_verify_file(context_.get(), caFile.c_str());
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
        if (own != nullptr) {
            SSL_CTX_use_certificate_chain_file(context_.get(), own->certificate.c_str());
            SSL_CTX_use_PrivateKey_file(context_.get(), own->key.c_str(), SSL_FILETYPE_PEM);
        }
        fd_ = RawTcpConnect(port);
        const timeval wait{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ssl_.reset(SSL_new(context_.get()));
        SSL_set_fd(ssl_.get(), fd_);
        SSL_set1_host(ssl_.get(), "127.0.0.1");
        handshaken_ = fd_ >= 0 && SSL_connect(ssl_.get()) == 1;
        TakeAlert();
    }
    ~RawTlsClient() {
        ssl_.reset();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawTlsClient(const RawTlsClient&) = delete;
    RawTlsClient& operator=(const RawTlsClient&) = delete;

    bool Handshaken() const { return handshaken_; }

    // Writes `bytes` in the session; false when it is not through its
    // handshake or the write fails (the server closed, or Stop).
    bool Send(const Bytes& bytes) {
        const bool sent =
            handshaken_ && SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) ==
                               static_cast<int>(bytes.size());
        ERR_clear_error();
        return sent;
    }
    // Wakes a blocked Send or read: the peer is done.
    void Stop() { ::shutdown(fd_, SHUT_RDWR); }

    // Asks for a KeyUpdate each way; it leaves with the next Send, or at once
    // unless `withNext`.
    bool KeyUpdate(bool withNext) {
        if (SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_REQUESTED) != 1) {
            return false;
        }
        return withNext || SSL_do_handshake(ssl_.get()) == 1;
    }
    // Holds what is written until Uncork, so that it leaves in one segment.
    void Cork(bool on) {
        const int value = on ? 1 : 0;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
    }

    // The next frame's kind and payload; kind 0 when none came in five seconds.
    std::pair<int, Bytes> ReadFrame() {
        Bytes header(9);
        if (!ReadExactly(header)) {
            return {0, {}};
        }
        Bytes payload(static_cast<std::size_t>(header[0] | header[1] << 8 | header[2] << 16) |
                      static_cast<std::size_t>(header[3]) << 24);
        if (payload.size() > 65536 || !ReadExactly(payload)) {
            return {0, {}};
        }
        return {header[8], payload};
    }

    // The alert the server ends the session with, read within five seconds;
    // -1 when it sends anything else first (a byte of data, or nothing).
    int Alert() {
        if (alert_ < 0) {
            char byte = 0;
            if (SSL_read(ssl_.get(), &byte, 1) <= 0) {
                TakeAlert();
            } else {
                return -1;
            }
        }
        return alert_;
    }

    // True when the server ends the session (or refuses it) before five
    // seconds pass; what it sends meanwhile is read and dropped.
    bool ServerCloses() {
        char buffer[4096];
        for (int i = 0; i < 100; ++i) {
            const int got = SSL_read(ssl_.get(), buffer, sizeof buffer);
            if (got <= 0) {
                const int error = SSL_get_error(ssl_.get(), got);
                ERR_clear_error();
                return error != SSL_ERROR_WANT_READ;  // a timeout is no close
            }
        }
        return false;
    }

  private:
    struct FreeContext {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };
    struct FreeSession {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };

    bool ReadExactly(Bytes& into) {
        std::size_t held = 0;
        while (held < into.size()) {
            const int got =
                SSL_read(ssl_.get(), into.data() + held, static_cast<int>(into.size() - held));
            if (got <= 0) {
                ERR_clear_error();
                return false;
            }
            held += static_cast<std::size_t>(got);
        }
        return true;
    }

    void TakeAlert() {
        while (const unsigned long code = ERR_get_error()) {
            const int reason = ERR_GET_REASON(code);
            if (alert_ < 0 && reason >= SSL_AD_REASON_OFFSET &&
                reason < SSL_AD_REASON_OFFSET + 256) {
                alert_ = reason - SSL_AD_REASON_OFFSET;
            }
        }
    }

    std::unique_ptr<SSL_CTX, FreeContext> context_;
    std::unique_ptr<SSL, FreeSession> ssl_;
    int fd_ = -1;
    bool handshaken_ = false;
    int alert_ = -1;
};

}  // namespace specdbi_test
