#pragma once

#include "model/FileItem.h"

#include <QWidget>

// The icon of a file's type, filling a square of `size`.
class FileIcon : public QWidget
{
    Q_OBJECT

public:
    FileIcon(const FileItem &item, qreal size, QWidget *parent = nullptr);

    void setItem(const FileItem &item);
    // The same drawing for views that paint items themselves.
    static void paint(QPainter &painter, const QRectF &rect, const FileItem &item);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    FileItem m_item;
};
