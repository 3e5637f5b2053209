#pragma once

#include "StorageFigures.h"

#include <QWidget>

class StyledLabel;

// The four storage rows of a vault's settings: maximum size, used,
// available and the image's size on disk.
class StorageDetails : public QWidget
{
    Q_OBJECT

public:
    explicit StorageDetails(QWidget *parent = nullptr);

    void setFigures(const StorageFigures &figures);
    StyledLabel *maximumSize() const { return m_maximum; }
    StyledLabel *used() const { return m_used; }
    StyledLabel *available() const { return m_available; }
    StyledLabel *imageSize() const { return m_imageSize; }

private:
    StyledLabel *m_maximum;
    StyledLabel *m_used;
    StyledLabel *m_available;
    StyledLabel *m_imageSize;
};
