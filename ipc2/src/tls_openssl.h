// How the TLS files call OpenSSL: its objects owned, and every call that may
// fail made through one of two functions that take the thread's error queue
// with it.
//
// OpenSSL reports why a call failed on a queue of the calling thread, and a
// failure left there is blamed on whatever call looks at the queue next. So
// the queue is emptied before each call and taken after it, whatever the call
// returned: it is empty between calls, and a failure's reason is that call's.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <memory>
#include <string>

namespace trevik::proglibs::ipc2::detail {

// OpenSSL objects owned as std::unique_ptr, freed with their free function.
template <auto Free>
struct OpenSslFree {
    template <class T>
    void operator()(T* object) const {
        Free(object);
    }
};
using UniqueSslContext = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX_free>>;
using UniqueSsl = std::unique_ptr<SSL, OpenSslFree<SSL_free>>;
using UniqueBio = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;
using UniqueX509 = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using UniqueKey = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;

// What a call left on the error queue.
struct SslErrors {
    std::string reason;  // the oldest error's reason; "" when none was queued
    int alert = -1;      // the TLS alert the peer sent, -1 for none
};

// Takes (and so empties) the calling thread's error queue.
SslErrors TakeSslErrors();

// A call that returns a value or a pointer, and what it queued (the reason
// is "" when it queued nothing). Loading files, making contexts.
template <class Call>
auto CallOpenSsl(Call&& call, SslErrors* errors = nullptr) {
    ERR_clear_error();
    auto result = call();
    SslErrors queued = TakeSslErrors();
    if (errors != nullptr) {
        *errors = std::move(queued);
    }
    return result;
}

// A call on a session that SSL_get_error explains (a handshake step, a read,
// a write, a shutdown): its result, SSL_get_error's verdict (SSL_ERROR_NONE
// for a result of 1), and what it queued.
struct SslStep {
    int result = 0;
    int error = SSL_ERROR_NONE;
    int systemError = 0;  // errno right after the call
    SslErrors queued;
    bool Done() const { return result == 1; }
};

template <class Call>
SslStep CallSsl(SSL* ssl, Call&& call) {
    ERR_clear_error();
    SslStep step;
    step.result = call();
    step.systemError = errno;
    // Before the queue is taken: SSL_get_error looks at it.
    step.error = step.result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, step.result);
    step.queued = TakeSslErrors();
    return step;
}

// A certificate's subject (RFC 2253), "" for none.
std::string SubjectOf(X509* certificate);

}  // namespace trevik::proglibs::ipc2::detail
