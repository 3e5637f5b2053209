#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>

class QVBoxLayout;
class CardShadow;

// The card look: a surface panel with a hairline border drawn inside its
// bounds and a faint shadow drawn outside them. The shadow is a sibling
// beneath the card, so the card's size is its layout size alone.
class Card : public QWidget
{
    Q_OBJECT

public:
    explicit Card(qreal padding = 16, qreal radius = 16, QWidget *parent = nullptr);
    ~Card() override;

    qreal padding() const { return m_padding; }
    qreal radius() const { return m_radius; }
    // The layout of the content, inset by the padding on all edges.
    QVBoxLayout *contentLayout() const { return m_layout; }
    // The widget drawing the shadow (nothing until the card has a parent).
    QWidget *shadow() const;

    // The shadow's look: black at this opacity, blurred and moved down.
    static constexpr qreal shadowOpacity = 0.035;
    static constexpr qreal shadowBlur = 10;
    static constexpr qreal shadowOffsetY = 3;

    struct Shadow {
        qreal opacity = shadowOpacity;
        qreal blur = shadowBlur;
        qreal offsetY = shadowOffsetY;
    };
    // A second shadow beneath the card's own, for a card that stands out.
    void addShadow(Shadow shadow);
    // The widget drawing that second shadow, if any.
    QWidget *addedShadow() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    void placeShadow();

    qreal m_padding;
    qreal m_radius;
    QVBoxLayout *m_layout;
    QPointer<CardShadow> m_shadow;
    std::optional<Shadow> m_added;
    QPointer<CardShadow> m_addedShadow;
};
