#pragma once

#include <memory>

#include <QFrame>
#include <QWebElement>

class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

namespace kv::selection {

// The marker of a saved block over the markup view: a frame, green for a
// block whose links are scanned, red for a banned block, with an info button
// in its top right corner that opens the block's settings.
//
// Over a scanned block the page keeps working: moves and clicks pass through
// (a right-button release opens the settings of the inner block under the
// pointer). A banned block takes the pointer itself: moves stop there,
// entering it frames it, and a right-button release opens its own settings.
class WidgetBlock : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WidgetBlock)

public:
    // element: null when the block's path matched nothing (the marker then
    // stays hidden).
    WidgetBlock(int id, const QWebElement &element, bool ban, QWidget *parent);
    ~WidgetBlock() override;

    int blockId() const { return m_id; }
    bool isBan() const { return m_ban; }
    QWebElement element() const { return m_element; }

signals:
    void signalClickBlock(const QWebElement &element);
    void signalEnterEvent(const QWebElement &element);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void enterEvent(QEvent *event) override;

private slots:
    void clickPushButton();

private:
    struct Form
    {
        QVBoxLayout *verticalLayout = nullptr;
        QHBoxLayout *horizontalLayout = nullptr;
        QPushButton *pushButton = nullptr;

        void setupUi(QFrame *frame);
    };

    int m_id;
    bool m_ban;
    QWebElement m_element;
    std::unique_ptr<Form> ui;
};

} // namespace kv::selection
