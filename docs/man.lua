-- Turns a program's reference into a manual page that man, whatis and apropos read: the
-- page's title and summary (metadata) become the NAME section, the reference's first heading
-- gives way to DESCRIPTION, its sections are the page's sections, and its tables and code fit
-- 80 columns.

local stringify = pandoc.utils.stringify
local named = false
local prog, what = "", ""

local function names(meta)
  prog = stringify(meta.title or "")
  what = stringify(meta.summary or "")
end

local function shift(h)
  if h.level == 1 and not named then
    named = true
    return {
      pandoc.Header(1, "NAME"),
      pandoc.Plain({pandoc.Str(prog), pandoc.Space(), pandoc.RawInline("man", "\\-"), pandoc.Space(),
                    pandoc.Str(what)}),
      pandoc.Header(1, "DESCRIPTION"),
    }
  end
  if h.level > 1 then h.level = h.level - 1 end
  return h
end

local function cell_blocks(cell)
  return cell.contents or cell
end

-- A table as a list: the first column is the item, the others follow it, each named by its
-- column's heading when the table has more than two columns.
local function table_list(t)
  local heads = {}
  if t.head and t.head.rows and #t.head.rows > 0 then
    for i, c in ipairs(t.head.rows[1].cells) do heads[i] = stringify(cell_blocks(c)) end
  end
  local items = {}
  for _, body in ipairs(t.bodies) do
    for _, row in ipairs(body.body) do
      local term = pandoc.utils.blocks_to_inlines(cell_blocks(row.cells[1]))
      local def = {}
      for i = 2, #row.cells do
        local inl = pandoc.utils.blocks_to_inlines(cell_blocks(row.cells[i]))
        if #row.cells > 2 and heads[i] and heads[i] ~= "" then
          table.insert(inl, 1, pandoc.Space())
          table.insert(inl, 1, pandoc.Str(heads[i] .. ":"))
        end
        table.insert(def, pandoc.Para(inl))
      end
      table.insert(items, {term, {def}})
    end
  end
  return pandoc.DefinitionList(items)
end

-- Code wider than the page is folded at a space, the rest indented under it.
local function fold(code, width)
  local out = {}
  for line in (code .. "\n"):gmatch("(.-)\n") do
    while #line > width do
      local cut = line:sub(1, width):match("^.*() ")
      if not cut or cut <= 8 then break end
      table.insert(out, line:sub(1, cut - 1))
      line = "    " .. line:sub(cut + 1)
    end
    table.insert(out, line)
  end
  return table.concat(out, "\n")
end

return {
  {Meta = names},
  {Header = shift},
  {Table = table_list,
   CodeBlock = function(b) b.text = fold(b.text, 64); return b end,
   Image = function(i) return i.caption end},
}
