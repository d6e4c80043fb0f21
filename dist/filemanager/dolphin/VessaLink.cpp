#include "VessaLink.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <utility>

namespace {

// The client drops longer lines whole; such a path is never asked about.
constexpr int kMaxLine = 8192;
// Back-off between attempts while no client runs.
constexpr int kRetryFirstMs = 500;
constexpr int kRetryMaxMs = 10000;
// Paths remembered; beyond that they are forgotten and asked again when shown.
constexpr int kKeep = 20000;

}  // namespace

VessaLink::VessaLink(QObject* parent) : QObject(parent), retryMs_(kRetryFirstMs) {
  retry_.setSingleShot(true);
  connect(&retry_, &QTimer::timeout, this, &VessaLink::Connect);
  connect(&socket_, &QLocalSocket::connected, this, &VessaLink::OnConnected);
  connect(&socket_, &QLocalSocket::disconnected, this, &VessaLink::OnGone);
  connect(&socket_, &QLocalSocket::errorOccurred, this, [this] {
    if (socket_.state() != QLocalSocket::ConnectedState) OnGone();
  });
  connect(&socket_, &QLocalSocket::readyRead, this, &VessaLink::OnReadable);
  Connect();
}

VessaLink::~VessaLink() {
  // The socket outlives the members declared after it, and closing it
  // would call OnGone on them.
  disconnect(&socket_, nullptr, this, nullptr);
  socket_.abort();
}

QString VessaLink::SocketPath() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return runtime + QStringLiteral("/vessa/socket");
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (config.isEmpty()) config = QDir::homePath() + QStringLiteral("/.config");
  return config + QStringLiteral("/vessa/socket");
}

QString VessaLink::State(const QString& path) {
  Remember(path);
  if (socket_.state() == QLocalSocket::ConnectedState) {
    Ask(path);
  } else if (socket_.state() == QLocalSocket::UnconnectedState && sinceAttempt_.elapsed() >= kRetryFirstMs) {
    // A folder being shown is a good moment to look for a client that
    // started meanwhile, without waiting for the back-off.
    Connect();
  }
  return states_.value(path);
}

void VessaLink::Connect() {
  if (socket_.state() != QLocalSocket::UnconnectedState) return;
  sinceAttempt_.start();
  socket_.connectToServer(SocketPath());
}

void VessaLink::OnConnected() {
  retry_.stop();
  retryMs_ = kRetryFirstMs;
  Send("VERSION:1");
  for (const QString& path : std::as_const(shown_)) Ask(path);
}

void VessaLink::OnGone() {
  in_.clear();
  skipping_ = false;
  asked_.clear();
  const QHash<QString, QString> told = std::exchange(states_, {});
  for (auto it = told.begin(); it != told.end(); ++it) Q_EMIT StateChanged(it.key(), QString());
  if (socket_.state() != QLocalSocket::UnconnectedState) socket_.abort();
  if (!retry_.isActive()) {
    retry_.start(retryMs_);
    retryMs_ = std::min(retryMs_ * 2, kRetryMaxMs);
  }
}

void VessaLink::OnReadable() {
  in_ += socket_.readAll();
  for (;;) {
    const int end = in_.indexOf('\n');
    if (end < 0) {
      if (in_.size() > kMaxLine) {
        in_.clear();
        skipping_ = true;
      }
      return;
    }
    const QByteArray line = in_.left(end);
    in_.remove(0, end + 1);
    if (skipping_ || line.size() > kMaxLine) {
      skipping_ = false;
      continue;
    }
    OnLine(line);
  }
}

void VessaLink::OnLine(const QByteArray& line) {
  const int colon = line.indexOf(':');
  if (colon < 0) return;
  const QByteArray word = line.left(colon);
  const QByteArray rest = line.mid(colon + 1);
  if (word == "STATUS") {
    // The state word holds no ':'; the path is the rest of the line.
    const int split = rest.indexOf(':');
    if (split < 0) return;
    const QString state = QString::fromUtf8(rest.left(split));
    const QString path = QString::fromUtf8(rest.mid(split + 1));
    asked_.insert(path);
    auto known = states_.find(path);
    if (known != states_.end() && *known == state) return;
    states_.insert(path, state);
    Q_EMIT StateChanged(path, state);
  } else if (word == "REREAD") {
    // Ask again about what was shown of that folder; the states stay until
    // the answers replace them.
    const QString folder = QString::fromUtf8(rest);
    for (const QString& path : std::as_const(shown_)) {
      if (path == folder || QFileInfo(path).path() == folder) {
        asked_.remove(path);
        Ask(path);
      }
    }
  }
}

void VessaLink::Ask(const QString& path) {
  if (asked_.contains(path)) return;
  asked_.insert(path);
  Send("STATUS:" + path.toUtf8());
}

void VessaLink::Send(const QByteArray& line) {
  if (line.size() > kMaxLine || line.contains('\n')) return;
  socket_.write(line + '\n');
}

void VessaLink::Remember(const QString& path) {
  if (shown_.size() >= kKeep && !shown_.contains(path)) {
    shown_.clear();
    asked_.clear();
    states_.clear();
  }
  shown_.insert(path);
}
