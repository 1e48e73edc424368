#include "gui/frm_main.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <memory>
#include <utility>

#include "gui/built_in_page.h"
#include "run/generate_run.h"

namespace morvex::gui {

namespace {

constexpr int kTwipsPerPixel = 15;
// What a title bar takes besides its caption: the window manager's buttons and icon, and
// the caption's margins.
constexpr int kTitleBarExtra = 160;

// The design's twips as pixels; every figure of the layout is a whole number of pixels.
QRect Twips(int left, int top, int width, int height) {
    assert(left % kTwipsPerPixel == 0 && top % kTwipsPerPixel == 0 && width % kTwipsPerPixel == 0 &&
           height % kTwipsPerPixel == 0);
    return QRect(left / kTwipsPerPixel, top / kTwipsPerPixel, width / kTwipsPerPixel,
                 height / kTwipsPerPixel);
}

// The platform's sans-serif face stands in for the design's MS Sans Serif, at its point sizes.
QFont SansSerif(qreal points, bool bold) {
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

void SetColor(QWidget* widget, QPalette::ColorRole role, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(role, color);
    widget->setPalette(palette);
}

QLabel* AddLabel(QWidget* parent, const char* name, const QString& text, const QRect& geometry) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setGeometry(geometry);
    return label;
}

QLineEdit* AddTextBox(QWidget* parent, const char* name, const QString& text,
                      const QRect& geometry) {
    auto* box = new QLineEdit(text, parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setGeometry(geometry);
    return box;
}

QPushButton* AddButton(QWidget* parent, const char* name, const QString& text,
                       const QRect& geometry) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(geometry);
    return button;
}

QCheckBox* AddHiddenCheckBox(QWidget* parent, const char* name, const QString& text,
                             const QRect& geometry) {
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setGeometry(geometry);
    box->setVisible(false);
    return box;
}

// A long path shows its end, the file name: the part that tells one survey from another.
void ShowPath(QLineEdit* box, const QString& path) {
    box->setText(path);
    box->end(false);
}

// A label that sizes itself to its text keeps its left and top.
void SizeToText(QLabel* label) { label->resize(label->sizeHint()); }

// The platform's sans-serif runs wider than the face the layout was drawn for; a fixed-size
// label whose text would be clipped keeps its box and steps its point size down by half
// points until the text fits (never below 6 points).
qreal FittingPointSize(const QLabel* label) {
    QFont font = label->font();
    const int width = label->contentsRect().width();
    while (font.pointSizeF() > 6.0 && QFontMetrics(font).horizontalAdvance(label->text()) > width) {
        font.setPointSizeF(font.pointSizeF() - 0.5);
    }
    return font.pointSizeF();
}

void SetPointSize(QLabel* label, qreal points) {
    QFont font = label->font();
    font.setPointSizeF(points);
    label->setFont(font);
}

void FitTextToWidth(QLabel* label) { SetPointSize(label, FittingPointSize(label)); }

// Labels that read as one column share one size: the largest at which every one of them fits
// its design box (a label that sizes to its text is measured in its design box too).
void FitTextsToWidth(std::initializer_list<QLabel*> labels) {
    qreal points = 1e9;
    for (const QLabel* label : labels) points = std::min(points, FittingPointSize(label));
    for (QLabel* label : labels) SetPointSize(label, points);
}

// A message box sizes itself to its text, and a short text ("Finished") leaves too little of
// the title bar for the caption next to the window manager's buttons; a text wider than half
// the screen is wrapped at a fixed width wherever a blank falls. A spacer across the box's
// grid keeps it at least `width` pixels wide, within the screen.
void KeepBoxAtLeast(QMessageBox& box, int width) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr) return;
    if (const QScreen* screen = box.screen()) {
        width = std::min(width, screen->availableGeometry().width() - 40);
    }
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

}  // namespace

// The run's user interface on the run's thread: every call is made on the window's thread, and
// the run waits until it has been made there. What fails there fails here, in the run.
class FrmMain::RunThreadUi : public UserInterface {
  public:
    explicit RunThreadUi(FrmMain& window) : window_(window) {}

    void ShowMessage(const std::string& text) override {
        OnWindowThread([this, &text] {
            // The run is parked until the box is acknowledged.
            window_.TellRunWorking(false);
            window_.ShowMessage(text);
            window_.TellRunWorking(true);
        });
    }
    void SetBusy(bool busy) override {
        OnWindowThread([this, busy] { window_.SetBusy(busy); });
    }
    void ShowNote(const std::string& text) override {
        OnWindowThread([this, &text] { window_.ShowNote(text); });
    }

  private:
    template <typename Call>
    void OnWindowThread(const Call& call) {
        std::exception_ptr failure;
        QMetaObject::invokeMethod(
            &window_,
            [&call, &failure] {
                // Nothing may throw through Qt's event handling.
                try {
                    call();
                } catch (...) {
                    failure = std::current_exception();
                }
            },
            Qt::BlockingQueuedConnection);
        if (failure) std::rethrow_exception(failure);
    }

    FrmMain& window_;
};

void ClickableLabel::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    QLabel::mousePressEvent(event);
}

void ClickableLabel::mouseReleaseEvent(QMouseEvent* event) {
    const bool click = pressed_ && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    pressed_ = false;
    QLabel::mouseReleaseEvent(event);
    if (click) emit clicked();
}

FrmMain::FrmMain(WindowServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
    assert(services_.system != nullptr && services_.connectivity != nullptr &&
           services_.panel != nullptr);
    if (!services_.open_url) {
        services_.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    }
    if (!services_.end_process) {
        services_.end_process = [] {
            std::fflush(nullptr);
            std::_Exit(0);
        };
    }
    setObjectName(QStringLiteral("frmMain"));
    BuildControls();
    // The online page, or any page the panel moves to later, that cannot be reached.
    services_.panel->OnLoadFailed([this] { ShowOfflinePageAfterFailure(); });
}

void FrmMain::BuildControls() {
    const BuildSettings& settings = services_.settings;

    // A fixed single border with a close box and no minimize or maximize button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(Twips(0, 0, 13365, 5265).size());
    setWindowTitle(QStringLiteral("Morvex. ") + settings.ContactNumbers);
    setFont(SansSerif(12, false));
    SetColor(this, QPalette::Window, QColor(192, 255, 255));
    setAutoFillBackground(true);

    QLabel* admin = AddLabel(
        this, "lbl5", QStringLiteral("Start this Software + CAD with RUN AS AN ADMINISTRATOR."),
        Twips(120, 120, 7095, 255));
    admin->setFont(SansSerif(9.75, true));
    FitTextToWidth(admin);
    SetColor(admin, QPalette::WindowText, QColor(255, 0, 0));

    QLabel* select_csv =
        AddLabel(this, "lbl0", QStringLiteral("Select CSV File:"), Twips(240, 480, 1980, 300));
    select_csv->setFont(SansSerif(12, true));

    txtCSV_ = AddTextBox(this, "txtCSV", QString(), Twips(240, 840, 5295, 390));
    cmdBrowse_ =
        AddButton(this, "cmdBrowse", QStringLiteral("Browse"), Twips(5880, 600, 1575, 615));

    QLabel* interval =
        AddLabel(this, "lbl1", QStringLiteral("Contour Interval:"), Twips(240, 1560, 2025, 300));
    interval->setFont(SansSerif(12, true));
    txtInterval_ =
        AddTextBox(this, "txtInterval", QStringLiteral("1"), Twips(2280, 1560, 975, 390));
    txtInterval_->setAlignment(Qt::AlignCenter);
    chkTIN_ = AddHiddenCheckBox(this, "chkTIN", QStringLiteral("TIN"), Twips(3960, 1560, 975, 375));
    cmdGenerate_ =
        AddButton(this, "cmdGenerate", QStringLiteral("Generate"), Twips(5880, 1320, 1575, 615));

    QLabel* major = AddLabel(this, "lbl2", QStringLiteral("Major Contour Interval:"),
                             Twips(240, 2040, 2760, 300));
    major->setFont(SansSerif(12, true));
    txtMajor_ = AddTextBox(this, "txtMajor", QStringLiteral("5"), Twips(3120, 2040, 855, 390));
    txtMajor_->setAlignment(Qt::AlignCenter);
    cmdExit_ = AddButton(this, "cmdExit", QStringLiteral("E&xit"), Twips(5880, 2040, 1575, 615));

    QLabel* height =
        AddLabel(this, "lbl3", QStringLiteral("Text Height :"), Twips(240, 2520, 1545, 300));
    height->setFont(SansSerif(12, true));
    FitTextsToWidth({select_csv, interval, major, height});
    SizeToText(select_csv);
    txtHeight_ = AddTextBox(this, "txtHeight", QStringLiteral("1.1"), Twips(2160, 2520, 975, 420));
    txtHeight_->setAlignment(Qt::AlignCenter);
    txtHeight_->setFont(SansSerif(12, true));

    lblLink_ = new ClickableLabel(settings.SiteCaption, this);
    lblLink_->setObjectName(QStringLiteral("lblLink"));
    lblLink_->setGeometry(Twips(3480, 2640, 2325, 270));
    lblLink_->setFont(SansSerif(12, true));
    SetColor(lblLink_, QPalette::Window, QColor(255, 0, 0));
    SetColor(lblLink_, QPalette::WindowText, QColor(255, 255, 255));
    lblLink_->setAutoFillBackground(true);
    lblLink_->setCursor(Qt::PointingHandCursor);
    SizeToText(lblLink_);

    QLabel* qr = AddLabel(this, "picQR", QString(), Twips(6000, 3120, 1410, 1905));
    const QPixmap qr_picture(QString::fromLatin1(kQrResource));
    qr->setPixmap(qr_picture);
    qr->resize(qr_picture.size());

    QLabel* advert = AddLabel(this, "lbl4", settings.AdvertText, Twips(240, 3480, 5535, 1335));
    advert->setFont(SansSerif(12, true));
    advert->setFrameStyle(QFrame::Box | QFrame::Plain);
    advert->setLineWidth(1);
    advert->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    advert->setWordWrap(true);
    advert->setBackgroundRole(QPalette::Base);
    advert->setForegroundRole(QPalette::Text);
    advert->setAutoFillBackground(true);

    chkEndLbl_ = AddHiddenCheckBox(this, "chkEndLbl", QStringLiteral("Contour Text at END"),
                                   Twips(7080, 0, 3375, 375));

    QWidget* browser = services_.panel->Widget();
    browser->setParent(this);
    browser->setObjectName(QStringLiteral("WebBrowser1"));
    browser->setGeometry(Twips(7560, 120, 5685, 4995));
    browser->show();

    connect(cmdBrowse_, &QPushButton::clicked, this, &FrmMain::Browse);
    connect(cmdGenerate_, &QPushButton::clicked, this, &FrmMain::Generate);
    connect(cmdExit_, &QPushButton::clicked, this, &FrmMain::ExitProgram);
    connect(chkEndLbl_, &QCheckBox::clicked, this, &FrmMain::EndLabelClicked);
    connect(lblLink_, &ClickableLabel::clicked, this, &FrmMain::LinkClicked);
}

void FrmMain::Load() {
    try {
        session_.EndLabels = false;
        if (services_.connectivity->IsOnline()) {
            services_.panel->Navigate(services_.settings.MessagePageUrl);
            WaitWhileBusy(
                *services_.panel, [this] { PassEvents(); }, panel_waits_);
        } else {
            ShowOfflinePage();
        }
        ShowPath(txtCSV_, QDir::toNativeSeparators(QCoreApplication::applicationDirPath() +
                                                   QStringLiteral("/SampleG.scv")));
    } catch (const std::exception&) {
        ShowMessage("Connect to Internet...");
    }
}

void FrmMain::ShowOfflinePage() {
    const QString page = BuiltInPage(services_.settings);
    WaitWhileBusy(
        *services_.panel, [this] { PassEvents(); }, panel_waits_);
    services_.panel->WriteDocument(page);
}

void FrmMain::ShowOfflinePageAfterFailure() {
    // Runs from the browser's signal, where nothing may throw; a panel that cannot take the
    // built-in page shows nothing rather than the browser's error page.
    try {
        services_.panel->WriteDocument(BuiltInPage(services_.settings));
    } catch (const std::exception&) {
        try {
            services_.panel->WriteDocument(QString());
        } catch (const std::exception&) {
        }
    }
}

void FrmMain::ShowMessage(const std::string& text) { ShowBox(text, 0); }

void FrmMain::ShowBox(const std::string& text, int min_width) {
    QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kApplicationTitle),
                    QString::fromStdString(text), QMessageBox::Ok, this);
    // A file name or a value in a message is never markup.
    box.setTextFormat(Qt::PlainText);
    // Window managers write the caption in about the application's font, in bold.
    QFont caption = font();
    caption.setBold(true);
    const int caption_width =
        QFontMetrics(caption).horizontalAdvance(box.windowTitle()) + kTitleBarExtra;
    KeepBoxAtLeast(box, std::max(min_width, caption_width));
    box.exec();
}

void FrmMain::SetBusy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    if (busy) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
        QApplication::restoreOverrideCursor();
    }
}

void FrmMain::ShowNote(const std::string& text) {
    if (run_note_) run_note_(text);
}

QWidget* FrmMain::PanelWidget() const { return services_.panel->Widget(); }

void FrmMain::closeEvent(QCloseEvent* event) {
    // Only a stand-in end of the process comes back from ExitProgram; the window then stays
    // open. A close during a run waits for the run to end, rather than ending it halfway.
    event->ignore();
    if (running_) {
        exit_after_run_ = true;
        return;
    }
    ExitProgram();
}

void FrmMain::Browse() {
    const QString file = QFileDialog::getOpenFileName(
        this, QString(), QString(),
        QStringLiteral("Points files (*.csv *.txt *.scv);;All files (*)"));
    if (!file.isEmpty()) ShowPath(txtCSV_, QDir::toNativeSeparators(file));
}

void FrmMain::Generate() {
    // The inputs are disabled while a run is under way; a click that reaches the button all the
    // same (a test's, or one queued before) must not start a second run inside the first.
    if (running_) return;
    running_ = true;
    const QPointer<QWidget> focused = focusWidget();
    SetInputsEnabled(false);
    try {
        RunInputs inputs;
        inputs.csv_path = QFile::encodeName(txtCSV_->text()).toStdString();
        inputs.interval_text = txtInterval_->text().toStdString();
        inputs.major_text = txtMajor_->text().toStdString();
        inputs.height_text = txtHeight_->text().toStdString();
        inputs.tin_checked = chkTIN_->checkState() == Qt::Checked;
        inputs.style = style_;
        inputs.code_table_path = CodeTablePath(code_table_, inputs.csv_path);
        // Before the run, so that it comes first among the run's notes.
        const std::string table_note = CodeTableNote(code_table_, inputs.code_table_path);
        if (!table_note.empty()) ShowNote(table_note);
        finished_.reset();
        if (RunOnItsThread(inputs) == RunOutcome::kFinished) finished_ = inputs;
        SetBusy(false);
    } catch (const std::exception& error) {
        // The run reports its own errors; this catches what fails around it (memory), since
        // nothing may throw through Qt's event handling.
        SetBusy(false);
        ShowMessage(error.what());
    }
    SetInputsEnabled(true);
    // Disabling the focused button moved the focus on; it comes back.
    if (focused != nullptr) focused->setFocus();
    running_ = false;
    if (exit_after_run_) ExitProgram();
}

RunOutcome FrmMain::RunOnItsThread(const RunInputs& inputs) {
    RunThreadUi ui(*this);
    RunOutcome outcome = RunOutcome::kFailed;
    std::exception_ptr failure;
    const std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            outcome = GenerateRun(session_, inputs, ui, *services_.system);
        } catch (...) {
            failure = std::current_exception();
        }
    }));
    // The window's thread never waits for the run's while it works: the run hands its calls to
    // this loop and waits for them.
    QEventLoop loop;
    connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
    TellRunWorking(true);
    thread->start();
    loop.exec();
    thread->wait();
    TellRunWorking(false);
    if (failure) std::rethrow_exception(failure);
    return outcome;
}

void FrmMain::TellRunWorking(bool working) {
    if (run_working_) run_working_(working);
}

void FrmMain::SetInputsEnabled(bool enabled) {
    for (QWidget* input :
         std::initializer_list<QWidget*>{txtCSV_, txtInterval_, txtMajor_, txtHeight_, chkTIN_,
                                         chkEndLbl_, cmdBrowse_, cmdGenerate_, cmdExit_}) {
        input->setEnabled(enabled);
    }
}

void FrmMain::EndLabelClicked() {
    // A grayed box counts as unchecked.
    session_.EndLabels = chkEndLbl_->checkState() == Qt::Checked;
}

void FrmMain::LinkClicked() { OpenInBrowser(QUrl(services_.settings.SiteUrl)); }

void FrmMain::OpenInBrowser(const QUrl& url) {
    if (services_.open_url(url)) return;
    ShowMessage("No web browser could be started to open " + url.toString().toStdString());
}

void FrmMain::ExitProgram() {
    if (exiting_) return;
    exiting_ = true;
    const QString thanks =
        QStringLiteral("Thanks for using this software, Please whatsApp your comment on ") +
        services_.settings.ContactNumbers + QStringLiteral("..");
    // Wide enough for the whole text on one line, so that no line breaks inside the telephone
    // numbers (their blanks are the only ones near the end).
    ShowBox(thanks.toStdString(), QFontMetrics(font()).horizontalAdvance(thanks) + 48);
    services_.end_process();
}

void FrmMain::PassEvents() { QCoreApplication::processEvents(); }

}  // namespace morvex::gui
