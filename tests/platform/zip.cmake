# The ZIP writer against independent readers (unzip, zipinfo, Python's zipfile, bsdtar, 7z).
ostrelle_test(platform_zip_test LABEL integration SOURCES zip_writer_test.cpp LIBS ostrelle_zip)
