#pragma once

#include "StyledLabel.h"

// The small upper-case heading above a title, in the alert colour.
class Eyebrow : public StyledLabel
{
    Q_OBJECT

public:
    explicit Eyebrow(const QString &text, QWidget *parent = nullptr);
};
