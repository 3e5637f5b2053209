#include "DecorativeAccessibility.h"

#include <QAccessibleWidget>
#include <QSet>
#include <QWidget>

namespace {
class DecorativeAccessible : public QAccessibleWidget
{
public:
    explicit DecorativeAccessible(QWidget *widget)
        : QAccessibleWidget(widget, QAccessible::Graphic)
    {
    }

    QAccessible::State state() const override
    {
        QAccessible::State result = QAccessibleWidget::state();
        result.invisible = true;
        result.focusable = false;
        return result;
    }
    QString text(QAccessible::Text) const override { return {}; }
    int childCount() const override { return 0; }
};

QAccessibleInterface *decorativeFactory(const QString &className, QObject *object)
{
    static const QSet<QString> decorative = {
        QStringLiteral("SymbolView"), QStringLiteral("SymbolTile"), QStringLiteral("VaultIcon"),
        QStringLiteral("FileIcon"), QStringLiteral("CardShadow"), QStringLiteral("AmbientBackdrop"),
    };
    if (object && object->isWidgetType() && decorative.contains(className))
        return new DecorativeAccessible(static_cast<QWidget *>(object));
    return nullptr;
}
} // namespace

void installDecorativeAccessibility()
{
    static const bool installed = (QAccessible::installFactory(decorativeFactory), true);
    Q_UNUSED(installed);
}
