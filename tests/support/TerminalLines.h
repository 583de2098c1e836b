#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The lines the program tells the terminal (from any thread) that begin with a prefix, while this
// object lives. One at a time.
class TerminalLines
{
public:
    explicit TerminalLines(const QString& prefix)
    {
        const QMutexLocker lock(&s_mutex);
        s_prefix = prefix;
        s_told.clear();
        s_previous
            = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
                  {
                      const QMutexLocker lock(&s_mutex);
                      if (message.startsWith(s_prefix))
                          s_told.append(message);
                  }
                  s_previous(type, context, message);
              });
    }
    ~TerminalLines() { qInstallMessageHandler(s_previous); }
    TerminalLines(const TerminalLines&) = delete;
    TerminalLines& operator=(const TerminalLines&) = delete;

    QStringList lines() const
    {
        const QMutexLocker lock(&s_mutex);
        return s_told;
    }

private:
    static inline QMutex s_mutex;
    static inline QString s_prefix;
    static inline QStringList s_told;
    static inline QtMessageHandler s_previous = nullptr;
};
