/*
 * Drains the calling thread's OpenSSL error queue into one reason and one alert, and prints a
 * certificate's subject through a temporary memory buffer.
 */
#include "tls_openssl.h"

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <algorithm>

namespace trevik::proglibs::ipc2::detail {

SslErrors TakeSslErrors() {
    SslErrors errors;
    while (const unsigned long code = ERR_get_error()) {
        const int number = ERR_GET_REASON(code);
        // An alert from the peer is queued as SSL_AD_REASON_OFFSET (1000) plus its number, so
        // reason 1048 gives alert 48. The first one stays, as alert is then no longer negative.
        if (errors.alert < 0 && ERR_GET_LIB(code) == ERR_LIB_SSL &&
            number >= SSL_AD_REASON_OFFSET && number < SSL_AD_REASON_OFFSET + 256) {
            errors.alert = number - SSL_AD_REASON_OFFSET;
        }
        // Later errors don't replace the reason, but the loop goes on to find an alert and leave
        // the queue empty.
        if (!errors.reason.empty()) {
            continue;
        }
        if (const char* text = ERR_reason_error_string(code)) {
            errors.reason = text;
        } else {
            char buffer[256];
            ERR_error_string_n(code, buffer, sizeof buffer);
            errors.reason = buffer;
        }
    }
    return errors;
}

std::string SubjectOf(X509* certificate) {
    if (certificate == nullptr) {
        return {};
    }
    const UniqueBio bio(CallOpenSsl([] { return BIO_new(BIO_s_mem()); }));
    if (bio == nullptr) {
        return {};
    }
    // RFC 2253 escapes control and non-ASCII characters, so the text is safe
    // to trace whatever the peer put in its certificate.
    CallOpenSsl([&] {
        return X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0,
                                  XN_FLAG_RFC2253);
    });
    char* data = nullptr;
    // data points into memory bio owns, so the text is copied out before bio is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(std::max(size, 0L)));
}

}  // namespace trevik::proglibs::ipc2::detail
