#pragma once
// The Vessa client's file-manager socket as the Dolphin plugin speaks it:
// one connection that comes back by itself, each path's state asked once per
// connection and then kept current by what the client pushes. Never blocks:
// every call returns at once, answers arrive as signals.
#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QLocalSocket>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

class VessaLink : public QObject {
  Q_OBJECT
 public:
  explicit VessaLink(QObject* parent = nullptr);
  // Closes the connection without telling anyone: the host is going away.
  ~VessaLink() override;

  // $XDG_RUNTIME_DIR/vessa/socket; without a runtime folder "socket" in the
  // client's configuration folder, where its single-instance lock goes.
  static QString SocketPath();

  // The state the client told for `path` (absolute, local), or an empty
  // string; asks the client when it was not asked on this connection.
  QString State(const QString& path);

 Q_SIGNALS:
  // A path's state was told or changed; an empty state when it is no longer
  // known (the client went away).
  void StateChanged(const QString& path, const QString& state);

 private:
  void Connect();
  void OnConnected();
  void OnGone();
  void OnReadable();
  void OnLine(const QByteArray& line);
  void Ask(const QString& path);
  void Send(const QByteArray& line);
  void Remember(const QString& path);

  QLocalSocket socket_;
  QTimer retry_;
  int retryMs_;
  QElapsedTimer sinceAttempt_;
  QByteArray in_;
  bool skipping_ = false;          // inside an over-long line
  QHash<QString, QString> states_;
  QSet<QString> asked_;            // STATUS sent on this connection
  QSet<QString> shown_;            // every path asked about, to ask again after a reconnection
};
