#pragma once

#include <QWidget>

#include <optional>

class StyledLabel;

// A problem under a form's fields: an alert symbol and a text that wraps,
// in the callout font and the alert colour. Hidden while there is no text.
class MessageLine : public QWidget
{
    Q_OBJECT

public:
    explicit MessageLine(QWidget *parent = nullptr);

    void setMessage(const std::optional<QString> &message);
    QString text() const;

private:
    StyledLabel *m_label;
};
