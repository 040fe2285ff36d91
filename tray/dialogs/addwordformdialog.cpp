/*
 * Builds the fixed-size form for one new wordform. The word editor is filled only when a word is
 * given, while the rating editor always shows the rating passed in. Ok and Cancel close the dialog
 * through accept() and reject().
 */
#include "tray/dialogs/addwordformdialog.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "tray/dialogs/fixeddialog.h"

namespace kv::tray {

addWordformDialog::addWordformDialog(QString word, int rating, QWidget *parent)
    : QDialog(parent)
    , wordEdit(new QLineEdit)
    , ratingEdit(new QLineEdit)
{
    // Title and fixed 400 by 150 size come first; the grids below fill that area.
    makeFixedDialog(this, tr("Add wordform dialog"), QSize(400, 150));

    wordEdit->setObjectName(QStringLiteral("wordEdit"));
    ratingEdit->setObjectName(QStringLiteral("ratingEdit"));
    if (!word.isEmpty())
        wordEdit->setText(word);
    ratingEdit->setInputMask(QStringLiteral("0000"));
    ratingEdit->setText(QString::number(rating));

    auto *group = new QGroupBox(tr("Add new wordform"));
    auto *fields = new QGridLayout(group);
    fields->addWidget(new QLabel(tr("Wordform:")), 0, 0);
    fields->addWidget(wordEdit, 0, 1);
    fields->addWidget(new QLabel(tr("Rating:")), 0, 2);
    fields->addWidget(ratingEdit, 0, 3);

    auto *ok = new QPushButton(tr("&Ok"));
    ok->setObjectName(QStringLiteral("okButton"));
    auto *cancel = new QPushButton(tr("&Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // Each button only ends exec(): accept gives 1, reject gives 0, and nothing is read here.
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    // The group spans both columns of the outer grid; Cancel sits left of Ok in the row below it.
    auto *grid = new QGridLayout(this);
    grid->addWidget(group, 0, 0, 1, 2);
    grid->addWidget(cancel, 1, 0);
    grid->addWidget(ok, 1, 1);
}

} // namespace kv::tray
