#pragma once
// Helpers shared by the dialog tests: run a dialog modally with a step that
// acts on it once it is up, reach its controls, grab screenshots.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/gbk.h"
#include "platform/ui/services.h"

namespace dlgtest {

// Keeps the whole request of each file dialog.
class FileDialogRecorder : public RecordingUiServices {
public:
    BOOL FileDialog(HWND owner, const FileDialogRequest& request, CString* path) override {
        requests.push_back(request);
        return RecordingUiServices::FileDialog(owner, request, path);
    }
    std::vector<FileDialogRequest> requests;
};


// Runs dlg modally; step runs inside the modal loop, once the dialog is shown.
// A step that does not end the dialog leaves it to Cancel, so a failing test
// cannot hang.
template <class D>
INT_PTR RunModal(D& dlg, std::function<void(D&)> step) {
    QTimer::singleShot(0, [&dlg, step] {
        if (step) step(dlg);
        if (dlg.IsRunning() && dlg.m_hWnd) {
            auto* w = dlg.m_hWnd;
            QMetaObject::invokeMethod(w, [&dlg] { if (dlg.IsRunning()) dlg.EndDialog(IDCANCEL); }, Qt::QueuedConnection);
        }
    });
    return dlg.DoModal();
}

// Schedules a step for the next modal dialog that opens (from a handler).
inline void NextModal(std::function<void()> step) { QTimer::singleShot(0, std::move(step)); }

// The dialog of ours whose modal loop runs innermost, if it is a D.
template <class D>
D* ActiveDialog() {
    QWidget* w = QApplication::activeModalWidget();
    return w ? dynamic_cast<D*>(CWnd::FromHandle(w)) : nullptr;
}

// Schedules a step for the next modal dialog that opens (from a handler), the
// way RunModal does for the first; it fails the test when no D opened.
template <class D>
void NextModal(std::function<void(D&)> step) {
    QTimer::singleShot(0, [step] {
        D* dlg = ActiveDialog<D>();
        EXPECT_NE(dlg, nullptr) << "the expected dialog did not open";
        if (!dlg) return;
        if (step) step(*dlg);
        if (dlg->IsRunning() && dlg->m_hWnd)
            QMetaObject::invokeMethod(dlg->m_hWnd, [dlg] { if (dlg->IsRunning()) dlg->EndDialog(IDCANCEL); },
                                      Qt::QueuedConnection);
    });
}

inline QWidget* Widget(CWnd& dlg, int id) {
    CWnd* item = dlg.GetDlgItem(id);
    return item ? item->m_hWnd : nullptr;
}
inline QLineEdit* Edit(CWnd& dlg, int id) { return qobject_cast<QLineEdit*>(Widget(dlg, id)); }
inline QComboBox* Combo(CWnd& dlg, int id) { return qobject_cast<QComboBox*>(Widget(dlg, id)); }

inline std::string EditText(CWnd& dlg, int id) {
    CString text;
    dlg.GetDlgItemText(id, text);
    return text.str();
}
inline void SetEditText(CWnd& dlg, int id, const std::string& gbk) { dlg.SetDlgItemText(id, gbk.c_str()); }

// Clicks a button as the operator would.
inline void Click(CWnd& dlg, int id) {
    auto* button = qobject_cast<QPushButton*>(Widget(dlg, id));
    ASSERT_NE(button, nullptr) << "no button " << id;
    QTest::mouseClick(button, Qt::LeftButton);
}

// Selects a combo item as the operator would (index -1: none).
inline void Choose(CWnd& dlg, int id, int index) {
    auto* box = Combo(dlg, id);
    ASSERT_NE(box, nullptr) << "no combo " << id;
    box->setCurrentIndex(index);
}

// Writes the dialog's picture into the build tree.
inline void Screenshot(CWnd& dlg, const char* name) {
    const QString dir = QStringLiteral(OSTIV_BINARY_DIR "/screenshots/dialogs");
    QDir().mkpath(dir);
    dlg.m_hWnd->grab().save(dir + "/" + name + ".png");
}

// Installs the recording services for one test.
class RecordingTest : public ::testing::Test {
protected:
    void SetUp() override { SetUiServices(&services); }
    void TearDown() override { SetUiServices(nullptr); }
    RecordingUiServices services;
};

}  // namespace dlgtest
