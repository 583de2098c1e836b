#pragma once

#include "Platform/LoginItemService.h"

// The login item as an XDG autostart entry, $XDG_CONFIG_HOME/autostart/ostrel.desktop (the
// folder defaults to ~/.config/autostart). The file is the only record: it exists and is not
// hidden (Hidden=true, or X-GNOME-Autostart-enabled=false as GNOME's startup settings write it)
// means enabled. This desktop has no approval step.
class XdgAutostartLoginItem final : public LoginItemService
{
public:
    static inline const QString FileName = QStringLiteral("ostrel.desktop");
    static inline const QString WriteFailedText
        = QStringLiteral("Não foi possível criar o item de início automático: %1");
    static inline const QString RemoveFailedText
        = QStringLiteral("Não foi possível remover o item de início automático: %1");

    // `executable` is the program the entry starts (the running ostrel by default).
    explicit XdgAutostartLoginItem(QString executable = QString());

    Status status() const override;
    Result<void> registerItem() override;
    Result<void> unregisterItem() override;
    QString settingsLocation() const override { return autostartFolder(); }

    // $XDG_CONFIG_HOME/autostart, read at every call.
    static QString autostartFolder();
    QString filePath() const { return autostartFolder() + QLatin1Char('/') + FileName; }

    // The Exec value that runs `program` with no arguments, quoted and escaped as desktop entries
    // require.
    static QString execValue(const QString& program);

private:
    QString m_executable;
};
