// Sending feedback: the archive goes to the feedback server in one
// multipart/form-data POST, on a worker thread with progress and cancel.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

// Results of an upload or a submission. Stable numbers.
enum feedback_result {
    FEEDBACK_OK = 0,
    FEEDBACK_ERR_INIT = -1,        // no transfer handle, or the response file cannot be opened
    FEEDBACK_ERR_TRANSFER = -2,    // connection, certificate or transfer failed
    FEEDBACK_ERR_HTTP = -3,        // the server answered with a status of 400 or above
    FEEDBACK_ERR_CANCELLED = -4,   // cancelled by the user or by the program's exit
    FEEDBACK_ERR_ARCHIVE = -5,     // the archive could not be made
    FEEDBACK_ERR_NO_CONTENT = -6,  // nothing to send and the logs not wanted
};

// Shared between the worker and whoever shows the progress.
struct feedback_progress {
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> total{0};
    std::atomic<bool> cancel{false};
};

struct feedback_upload_request {
    std::string url;
    std::string archive_path;
    std::string ca_file;        // extra CA trusted beside the system's; may be empty
    std::string response_path;  // the server's answer is kept here during the transfer
};

// The POST itself; blocks until done, failed or cancelled.
int feedback_upload(const feedback_upload_request &req, feedback_progress *progress);

// Everything one submission needs, read from the dialog and the system on
// the main thread.
struct feedback_submission {
    std::string description;
    std::string contact;
    bool with_logs = true;  // pack the whole data folder, not only the working folder
    std::string url;
    std::string ca_file;
    std::string version;
    std::string user;
    std::string ip;
    int lang_id = 1033;
    struct tm local = {};  // the time of the submission
};

// Writes issue_info.txt when there is content, packs the archive, uploads it
// and cleans up: after a success the working folder and the archive are
// removed; after a failure only the archive, so nothing the user wrote is lost.
int feedback_submit(const feedback_submission &s, feedback_progress *progress);

// One submission on its own thread. The destructor cancels and waits.
class CFeedbackJob {
  public:
    CFeedbackJob() = default;
    ~CFeedbackJob();
    CFeedbackJob(const CFeedbackJob &) = delete;
    CFeedbackJob &operator=(const CFeedbackJob &) = delete;

    // -1 when a job is still running.
    int Start(const feedback_submission &s);
    void Cancel() { progress_.cancel = true; }
    bool Finished() const { return done_; }
    // Waits for the end; the job's result.
    int Wait();
    const feedback_progress &progress() const { return progress_; }

  private:
    std::thread thread_;
    feedback_progress progress_;
    std::atomic<bool> done_{true};
    std::atomic<int> result_{FEEDBACK_OK};
};

// A readable text of a result, for the log.
const char *feedback_result_text(int rc);
