#pragma once

class QMessageBox;

// The application's alerts look like its sheets: as wide as a sheet, so a
// sentence reads on a line or two instead of wrapping in a narrow box; their
// texts plain (names in them are the user's, never markup); a button with
// the destructive role in the alert colour. Call once the texts and buttons
// are in place.
void styleAlert(QMessageBox *box);

namespace AlertStyle {
// The width of a sheet (the conflict sheet's).
constexpr int width = 480;
}
