/*
 * Keeps at most one conflict sheet, matching the browser's pending prompt. On each change, a sheet
 * whose prompt was withdrawn or replaced is withdrawn and deleted, and a prompt without a sheet
 * gets a new one.
 */
#include "browser_views/ConflictPresenter.h"

#include "browser/FileBrowserManager.h"
#include "browser_views/ConflictSheet.h"

#include <QWidget>

ConflictPresenter::ConflictPresenter(FileBrowserManager *browser, QWidget *window)
    : QObject(window)
    , m_browser(browser)
    , m_window(window)
{
    connect(browser, &FileBrowserManager::conflictChanged, this, &ConflictPresenter::follow);
    follow();
}

void ConflictPresenter::follow()
{
    if (!m_browser)
        return;
    const std::optional<ConflictPrompt> prompt = m_browser->conflict();
    // A prompt with a different id is a new question, so the old sheet closes without answering
    // it.
    if (m_sheet && (!prompt || prompt->id != m_sheet->promptId())) {
        ConflictSheet *old = m_sheet;
        m_sheet = nullptr;
        old->withdraw();
        old->deleteLater();
    }
    if (!prompt || m_sheet)
        return;
    m_sheet = new ConflictSheet(m_browser, prompt->id, prompt->name, m_window);
    m_sheet->open();
}
