// The top-level widget of a dialog: routes its paint event, close box and
// background right click into the window procedure.
#pragma once

#include <QPoint>
#include <QWidget>

namespace korvane::ui {

class DialogWidget final : public QWidget {
public:
    explicit DialogWidget(QWidget* owner);

    // Keyboard move: arrows move the window, Enter keeps, Escape undoes.
    void StartKeyboardMove();
    bool InKeyboardMove() const { return moving_; }
    bool HandleMoveKey(int key);

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool moving_ = false;
    QPoint moveStart_;
};

}  // namespace korvane::ui
