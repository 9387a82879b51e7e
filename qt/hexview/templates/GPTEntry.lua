template("GUID Partition Table Entry")
endian("little")
for i = 1, 4 do
  beginSection("Partition " .. i)
  guid("GUID Type")
  guid("GUID Unique")
  uint64("First LBA")
  uint64("Last LBA")
  hex64("Attributes")
  utf16("Name", 36)
  endSection()
end
