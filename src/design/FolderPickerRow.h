#pragma once

#include <QUrl>
#include <QWidget>

class FolderChooser;
class SecondaryButton;
class SettingRow;
class StyledLabel;

// A settings row that shows a folder (home abbreviated to "~") and a
// "Choose…" button that asks for another one.
class FolderPickerRow : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QUrl url READ url WRITE setUrl NOTIFY urlChanged)

public:
    FolderPickerRow(const QString &title, const QUrl &url, bool divider, FolderChooser &chooser, QWidget *parent = nullptr);

    QUrl url() const { return m_url; }
    void setUrl(const QUrl &url);
    QString shownPath() const;
    SecondaryButton *chooseButton() const { return m_button; }
    // Asks the chooser; the folder it returns replaces the current one.
    void choose();

signals:
    void urlChanged(const QUrl &url);
    // The user chose this folder, even when it was the one shown.
    void folderChosen(const QUrl &url);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showPath();

    QUrl m_url;
    FolderChooser &m_chooser;
    StyledLabel *m_path;
    SecondaryButton *m_button;
};
