#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <functional>

// Plays the user in front of the message boxes: notes what every box said and presses its OK
// button, or holds a box open until the test lets it go.
class MessageBoxAnswerer : public QObject
{
public:
    struct Box
    {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
    };

    MessageBoxAnswerer()
    {
        connect(&m_poll, &QTimer::timeout, this, &MessageBoxAnswerer::look);
        m_poll.start(5);
    }

    // Asked while a box is open; a box is answered only once this returns true.
    std::function<bool(const Box &)> mayAnswer;
    // Called once for every box as it is first seen.
    std::function<void(QMessageBox *)> onBox;

    QList<Box> boxes;

    QStringList texts() const
    {
        QStringList list;
        for (const Box &b : boxes)
            list << b.text;
        return list;
    }

private:
    void look()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        if (box != m_current) {
            m_current = box;
            Box b;
            b.title = box->windowTitle();
            b.text = box->text();
            b.icon = box->icon();
            b.buttons = box->standardButtons();
            boxes << b;
            if (onBox)
                onBox(box);
        }
        if (mayAnswer && !mayAnswer(boxes.last()))
            return;
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->accept();
    }

    QTimer m_poll;
    QPointer<QMessageBox> m_current;
};
