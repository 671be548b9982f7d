#pragma once
// The e-mails of one unlocked session. Every operation that talks to the
// practitioner's SMTP server (an invoice e-mail job once it reads its
// deliveries, a direct e-mail, the connection test) holds a pass of the
// session until it has let go of everything it read and built: the SMTP
// password, the messages, the patients' names and addresses.
//
// Stopping the session (the lock of the database) cuts off every transfer
// under way — its connections are closed whatever the server is doing, so
// no answer is waited for — refuses every new pass and every new
// connection, and waits until every pass is given back. Once the stop has
// returned, no e-mail operation of the session holds anything any more.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvarin::email {

class SendingSession {
 public:
  // Given back when destroyed.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : session_(std::move(other.session_)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();

   private:
    friend class SendingSession;
    explicit Pass(std::shared_ptr<SendingSession> session) : session_(std::move(session)) {}
    std::shared_ptr<SendingSession> session_;
  };

  // What cuts off one client's transfers; registered for as long as it lives.
  class Cutoff {
   public:
    Cutoff() = default;
    Cutoff(Cutoff&& other) noexcept;
    Cutoff& operator=(Cutoff&& other) noexcept;
    Cutoff(const Cutoff&) = delete;
    Cutoff& operator=(const Cutoff&) = delete;
    ~Cutoff();

   private:
    friend class SendingSession;
    Cutoff(std::shared_ptr<SendingSession> session, std::size_t id) : session_(std::move(session)), id_(id) {}
    void release();
    std::shared_ptr<SendingSession> session_;
    std::size_t id_ = 0;
  };

  // A pass, or nothing once the session has stopped.
  [[nodiscard]] static std::optional<Pass> enter(const std::shared_ptr<SendingSession>& session);

  // `cut` runs at the stop (at once when the session has already stopped),
  // never after the returned Cutoff is destroyed. It runs under the
  // session's lock: it must be quick and must not call the session.
  [[nodiscard]] static Cutoff on_stop(const std::shared_ptr<SendingSession>& session, std::function<void()> cut);

  [[nodiscard]] bool stopped() const;

  // Waits for `pause`, or less when the session stops meanwhile; true when
  // it has stopped.
  bool wait_for_stop(std::chrono::milliseconds pause) const;

  // Stops the session for good: runs every cut, then waits until every pass
  // is given back, at most `limit`. False when some were still held then.
  bool stop(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopped_ = false;
  std::size_t passes_ = 0;
  std::size_t next_cut_ = 0;
  std::map<std::size_t, std::function<void()>> cuts_;
};

// The session the e-mails of the unlocked practice belong to.
[[nodiscard]] std::shared_ptr<SendingSession> current_sending_session();

// Stops the current session (SendingSession::stop); it stays current, so
// that nothing new starts, until resume_sending opens a fresh one.
void stop_sending();
void resume_sending();

}  // namespace tolvarin::email
