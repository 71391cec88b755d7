#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>

#include <optional>

// One entry of a chat's written-files list: a file a client tool wrote, or a server document an
// answer linked to.
struct WrittenFile {
    QString path;                   // as the tool was given it, or the link's file name
    QString tool;                   // the tool's name, or "create_document" for a link
    std::optional<QString> preview; // the written text (at most 20,000 units), when it was text
    std::optional<QString> href;    // the link, for a document
    bool operator==(const WrittenFile &) const = default;
};

// A chat's written files as the artifact panel lists them: newest first. setFiles takes the
// chat's list (oldest first) and reports the rows that moved, came or went, so that a view keeps
// what it shows of an entry (its open preview) with the entry, not with a position.
class WrittenFilesModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        PathRole = Qt::UserRole + 1, // the entry's path as given ("" when none)
        ToolRole,                    // the tool's name ("" when none)
        BaseRole,                    // the path's last piece
        DirRole,                     // the path's folder ("" when none)
        ToolLabelRole,               // the tool's name as words
        PreviewRole,                 // the written text, or an invalid variant
        HasPreviewRole,              // a preview that is not blank
        HrefRole,                    // a document's link, or an invalid variant
        KeyRole,                     // what the row shows, to keep its open state by
    };

    explicit WrittenFilesModel(QObject *parent = nullptr);

    void setFiles(const QList<WrittenFile> &oldestFirst);
    const WrittenFile &file(int row) const { return m_rows.at(row); }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The key an entry's open state is kept by: its path, which a chat lists once (a file written
    // again replaces its entry).
    static QString keyOf(const WrittenFile &file);

private:
    QList<WrittenFile> m_rows;
};
