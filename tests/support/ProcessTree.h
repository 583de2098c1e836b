#pragma once

// Processes below a process, read from /proc: what benchmarks measure and what tests expect to be
// gone (the web engine's helpers, children that must end with the program).

#include <algorithm>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>

namespace ProcessTree {

// The parent of process `pid`, from /proc/<pid>/stat; 0 when it is gone.
inline qint64 parentOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    return line.mid(line.lastIndexOf(')') + 2).split(' ').value(1).toLongLong();
}

// `root` and every process below it, from the parent links in /proc/<pid>/stat.
inline QList<qint64> withDescendants(qint64 root)
{
    QHash<qint64, qint64> parentOf;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            parentOf.insert(pid, fields.at(1).toLongLong());
    }
    QList<qint64> tree { root };
    for (qsizetype i = 0; i < tree.size(); ++i) {
        for (auto it = parentOf.cbegin(); it != parentOf.cend(); ++it) {
            if (it.value() == tree.at(i))
                tree.append(it.key());
        }
    }
    return tree;
}

// Gone, or a zombie left for a parent that has not reaped it (an orphan waits for whoever adopts
// it): either way it runs no more.
inline bool hasEnded(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
}

struct WebEngineHelper
{
    qint64 pid = 0;
    // Chromium's --type: "zygote", "renderer", "gpu-process", "utility".
    QByteArray type;
};

// The web engine's helper processes below `root`.
inline QList<WebEngineHelper> webEngineHelpers(qint64 root)
{
    QList<WebEngineHelper> helpers;
    for (qint64 pid : withDescendants(root)) {
        if (pid == root)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        // Chromium rewrites its helpers' command lines as one text with spaces.
        const QList<QByteArray> arguments = cmdline.readAll().replace('\0', ' ').split(' ');
        if (!arguments.value(0).contains("QtWebEngineProcess"))
            continue;
        WebEngineHelper helper { pid, {} };
        for (const QByteArray& argument : arguments) {
            if (argument.startsWith("--type="))
                helper.type = argument.mid(7);
        }
        helpers.append(helper);
    }
    return helpers;
}

inline int countOfType(const QList<WebEngineHelper>& helpers, const QByteArray& type)
{
    return int(std::count_if(helpers.cbegin(), helpers.cend(), [&](const WebEngineHelper& h) { return h.type == type; }));
}

} // namespace ProcessTree
