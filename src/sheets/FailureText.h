#pragma once

#include <QString>

#include <exception>

// What the user reads of a failure: a VaultError's message, else the error's
// own text.
QString failureText(std::exception_ptr failure);
