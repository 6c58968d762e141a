#include "shell/feedback_upload.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/log.h"
#include "platform/os/os_thread.h"
#include "platform/paths.h"
#include "platform/zip/zip_folder.h"
#include "platform/zip/zip_writer.h"
#include "shell/feedback_info.h"

namespace {

// The server's answer is only kept for the transfer; a bound keeps a
// misbehaving server from filling the disk.
constexpr size_t MAX_RESPONSE_BYTES = 1 << 20;
constexpr long CONNECT_TIMEOUT_S = 20;
// A transfer slower than 1 byte/s for this long has stalled.
constexpr long STALL_TIMEOUT_S = 60;

struct response_sink {
    FILE *file;
    size_t written;
};

size_t on_response(char *data, size_t size, size_t n, void *user) {
    auto *sink = static_cast<response_sink *>(user);
    const size_t bytes = size * n;
    if (sink->written < MAX_RESPONSE_BYTES) {
        const size_t keep = std::min(bytes, MAX_RESPONSE_BYTES - sink->written);
        sink->written += fwrite(data, 1, keep, sink->file);
    }
    return bytes;  // the rest is read and dropped
}

int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    auto *p = static_cast<feedback_progress *>(user);
    if (!p) return 0;
    p->total = static_cast<uint64_t>(ultotal);
    p->sent = static_cast<uint64_t>(ulnow);
    return p->cancel ? 1 : 0;  // non-zero aborts the transfer
}

// Adds the configured CA file to the store that already holds the system's.
CURLcode add_extra_ca(CURL *, void *ssl_ctx, void *user) {
    const auto *ca_file = static_cast<const std::string *>(user);
    X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(ssl_ctx));
    if (!store || X509_STORE_load_file(store, ca_file->c_str()) != 1) {
        log_print(0, LL_ERR, "Feedback CA file %s cannot be read\n", ca_file->c_str());
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

bool add_text_part(curl_mime *mime, const char *name, const char *value) {
    curl_mimepart *part = curl_mime_addpart(mime);
    return part && curl_mime_name(part, name) == CURLE_OK &&
           curl_mime_data(part, value, CURL_ZERO_TERMINATED) == CURLE_OK;
}

}  // namespace

const char *feedback_result_text(int rc) {
    switch (rc) {
        case FEEDBACK_OK:
            return "sent";
        case FEEDBACK_ERR_INIT:
            return "cannot start the transfer";
        case FEEDBACK_ERR_TRANSFER:
            return "transfer failed";
        case FEEDBACK_ERR_HTTP:
            return "the server refused the upload";
        case FEEDBACK_ERR_CANCELLED:
            return "cancelled";
        case FEEDBACK_ERR_ARCHIVE:
            return "the archive could not be made";
        case FEEDBACK_ERR_NO_CONTENT:
            return "nothing to send";
        default:
            return "failed";
    }
}

int feedback_upload(const feedback_upload_request &req, feedback_progress *progress) {
    CURL *h = curl_easy_init();
    if (!h) {
        log_print(0, LL_ERR, "curl_easy_init failed\n");
        return FEEDBACK_ERR_INIT;
    }
    FILE *resp = fopen(req.response_path.c_str(), "wb");
    if (!resp) {
        log_print(0, LL_ERR, "cannot open %s for the server's answer\n", req.response_path.c_str());
        curl_easy_cleanup(h);
        return FEEDBACK_ERR_INIT;
    }
    response_sink sink{resp, 0};

    // Fields in the order the server expects them.
    curl_mime *mime = curl_mime_init(h);
    bool form_ok = add_text_part(mime, "project", "Zoom") &&
                   add_text_part(mime, "action", "Windows") &&
                   add_text_part(mime, "subAction", "Problem");
    if (form_ok) {
        curl_mimepart *file = curl_mime_addpart(mime);
        form_ok = file && curl_mime_name(file, "file") == CURLE_OK &&
                  curl_mime_filedata(file, req.archive_path.c_str()) == CURLE_OK &&
                  curl_mime_filename(file, req.archive_path.c_str()) == CURLE_OK;
    }
    form_ok = form_ok && add_text_part(mime, "submit", "Submit");
    curl_slist *headers = curl_slist_append(nullptr, "Expect:");

    int rc = FEEDBACK_OK;
    if (!form_ok || !headers) {
        log_print(0, LL_ERR, "feedback form cannot be built around %s\n", req.archive_path.c_str());
        rc = FEEDBACK_ERR_INIT;
    } else {
        char err[CURL_ERROR_SIZE] = "";
        curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_response);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // The server is who it says it is: system CAs, host name checked.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!req.ca_file.empty()) {
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &req.ca_file);
        }
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, STALL_TIMEOUT_S);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, progress);

        log_print(0, LL_INFO, "Feedback upload of %s to %s\n", req.archive_path.c_str(),
                  req.url.c_str());
        const CURLcode res = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (res == CURLE_ABORTED_BY_CALLBACK) {
            log_print(0, LL_INFO, "Feedback upload cancelled\n");
            rc = FEEDBACK_ERR_CANCELLED;
        } else if (res != CURLE_OK) {
            log_print(0, LL_ERR, "Feedback upload failed: %s (%s)\n", curl_easy_strerror(res), err);
            rc = FEEDBACK_ERR_TRANSFER;
        } else if (status >= 400) {
            log_print(0, LL_ERR, "Feedback upload refused: HTTP status %ld\n", status);
            rc = FEEDBACK_ERR_HTTP;
        } else {
            log_print(0, LL_INFO, "Feedback upload done: HTTP status %ld\n", status);
        }
    }
    curl_easy_cleanup(h);
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    fclose(resp);
    unlink(req.response_path.c_str());
    return rc;
}

int feedback_submit(const feedback_submission &s, feedback_progress *progress) {
    if (feedback_has_content(s.description, s.contact)) {
        if (feedback_write_issue_info(s.description, s.contact) != 0) return FEEDBACK_ERR_ARCHIVE;
    } else if (!s.with_logs) {
        return FEEDBACK_ERR_NO_CONTENT;
    }
    const std::string name = feedback_archive_name(
        s.version, s.user, s.ip, feedback_desc_part(s.description, s.lang_id), s.local);
    const std::string archive = data_file(name);
    const std::string folder = feedback_folder(false);
    // Only a complete archive is sent; a broken one would reach the server as
    // if it were the user's logs.
    // Packing a large data folder takes seconds: a cancel stops it too.
    const int zrc = ZipFolder(archive, s.with_logs ? data_folder() : folder, nullptr,
                              progress ? &progress->cancel : nullptr);
    if (zrc == ZIP_ERR_CANCELLED) return FEEDBACK_ERR_CANCELLED;
    if (zrc != 0) return FEEDBACK_ERR_ARCHIVE;
    feedback_upload_request req{s.url, archive, s.ca_file, data_file("log.txt")};
    const int rc = feedback_upload(req, progress);
    unlink(archive.c_str());
    if (rc == FEEDBACK_OK) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    return rc;
}

CFeedbackJob::~CFeedbackJob() {
    Cancel();
    if (thread_.joinable()) thread_.join();
}

int CFeedbackJob::Start(const feedback_submission &s) {
    if (!done_) return -1;
    if (thread_.joinable()) thread_.join();
    progress_.sent = 0;
    progress_.total = 0;
    progress_.cancel = false;
    done_ = false;
    thread_ = os_thread_start([this, s] {
        result_ = feedback_submit(s, &progress_);
        done_ = true;
    });
    return 0;
}

int CFeedbackJob::Wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
}
