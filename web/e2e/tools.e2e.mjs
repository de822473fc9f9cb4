// Tool management end to end on a fixture home with both agents: the MCP
// panel's masking, previews, confirmations and refusals, the Skills panel's
// changes and the Skill file editor, checked on disk.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { appendFileSync, existsSync, lstatSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { launch_browser, make_home, remove_home, start_backend, stop_backend, settles } from './harness.mjs'

let dirs
let backend
let context
let page

const banner = () => page.locator('.tools-notice .notice-text')

async function open_tab(tab) {
  await page.click(`.tools-tab[data-tab="${tab}"]`)
}

const DEMO = join('.claude', 'projects', '-work-demo', '5e0c1d2a-7b3f-4c1e-9a55-2f6d8e9b0c11.jsonl')

// A Claude Code project whose folder exists, with a server of its own in
// its shared ".mcp.json", which the program never writes.
function add_real_project(root, home) {
  const proj = join(root, 'proj')
  mkdirSync(proj)
  writeFileSync(join(proj, '.mcp.json'), JSON.stringify({ mcpServers: { 'proj-only': { command: 'uvx', args: ['p'] } } }))
  const text = readFileSync(join(home, DEMO), 'utf8').replaceAll('/work/demo', proj)
  const dir = join(home, '.claude', 'projects', proj.replace(/[^A-Za-z0-9]/g, '-'))
  mkdirSync(dir, { recursive: true })
  writeFileSync(join(dir, '5e0c1d2a-7b3f-4c1e-9a55-2f6d8e9b0c11.jsonl'), text)
  return proj
}

before(async () => {
  dirs = make_home({ tools: true })
  add_real_project(dirs.root, dirs.home)
  // A link to a Skill that is gone, with no copy anywhere.
  symlinkSync(join(dirs.root, 'gone', 'ghost'), join(dirs.home, '.claude', 'skills', 'ghost'))
  backend = await start_backend(dirs)
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  await page.goto(backend.url)
  await page.waitForSelector('.project-entry')
  await page.click('.project-entry:has(.entry-name:text-is("proj"))')
  await page.click('.footer-tools')
  await page.waitForSelector('.tools-nav')
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
})

// Selects a server unless it already is (a click on the selected one clears it).
async function select_server(name) {
  const shown = page.locator('.mcp-panel .detail-name')
  if (!(await shown.count()) || (await shown.textContent()) !== name) await page.click(`.mcp-row[data-name="${name}"]`)
  await page.waitForFunction((n) => document.querySelector('.mcp-panel .detail-name')?.textContent === n, name)
}

describe('MCP panel', () => {
  before(async () => {
    await open_tab('mcp')
    await page.waitForSelector('.mcp-row[data-name="claude-only"]')
  })

  it('masks secret values, reveals one on a click and masks it again on a rescan', async () => {
    await page.click('.mcp-row[data-name="claude-only"]').catch(() => {})
    // The first server is selected by itself; a click on it would clear it.
    if (!(await page.locator('.detail-name').count())) await page.click('.mcp-row[data-name="claude-only"]')
    const token = page.locator('.env-value[data-key="API_TOKEN"]')
    const short = page.locator('.env-value[data-key="SHORT_SECRET"]')
    assert.equal(await token.textContent(), 'ab••••ij')
    assert.equal(await short.textContent(), '••••')
    assert.equal(await page.locator('.env-value[data-key="LOG_LEVEL"]').textContent(), 'debug')
    await token.click()
    assert.equal(await token.textContent(), 'abcdefghij')
    await page.click('.mcp-rescan')
    await page.waitForFunction(() => document.querySelector('.env-value[data-key="API_TOKEN"]')?.textContent === 'ab••••ij')
  })

  it('syncs a Claude-only server to Codex through the plan dialog', async () => {
    await page.click('.reach-line[data-agent="codex"] .sync-box')
    await page.waitForSelector('.mcp-plan')
    assert.equal(await page.locator('.mcp-plan .modal-title').textContent(), 'Sync to Codex')
    assert.equal((await page.locator('.mcp-plan .plan-summary').textContent()).trim(), '1 added')
    assert.equal((await page.locator('.mcp-plan .plan-apply').textContent()).trim(), 'Run 1 step')
    await page.click('.mcp-plan .plan-apply')
    await page.waitForFunction(() => document.querySelector('.tools-notice .notice-text')?.textContent === '1 step done.')
    await settles(() => page.locator('.mcp-plan').count(), 0)
    const toml = readFileSync(join(dirs.home, '.codex', 'config.toml'), 'utf8')
    assert.match(toml, /\[mcp_servers\.claude-only\]/)
    assert.match(toml, /server\.js/)
    await page.waitForFunction(() => document.querySelector('.reach-line[data-agent="codex"] .sync-box')?.checked === true)
  })

  it('refuses a confirmation after the file changed by hand, keeps the file and rescans', async () => {
    const file = join(dirs.home, '.codex', 'config.toml')
    await page.click('.reach-line[data-agent="codex"] .sync-box')
    await page.waitForSelector('.mcp-plan')
    assert.equal(await page.locator('.mcp-plan .modal-title').textContent(), 'Remove from Codex')
    appendFileSync(file, '# edited by hand\n')
    const edited = readFileSync(file, 'utf8')
    await page.click('.mcp-plan .plan-apply')
    await page.waitForSelector('.tools-notice.error')
    assert.equal(
      await banner().textContent(),
      'Tool changes or files no longer match the approved preview. Preview again before saving.',
    )
    assert.equal(readFileSync(file, 'utf8'), edited)
    await settles(() => page.locator('.mcp-plan').count(), 0)
    // The rescan, answered after the refusal, still shows the server in Codex's file.
    await settles(() => page.locator('.reach-line[data-agent="codex"] .sync-box').isChecked(), true)
  })

  it('shows the missing switch of Claude Code’s file as an error and opens no dialog', async () => {
    // Take Codex's copy away first, so that only Claude Code's user file defines it.
    await page.click('.reach-line[data-agent="codex"] .sync-box')
    await page.waitForSelector('.mcp-plan')
    await page.click('.mcp-plan .plan-apply')
    await page.waitForFunction(() => document.querySelector('.tools-notice .notice-text')?.textContent === '1 step done.')
    await page.click('.tools-notice .notice-close')
    await page.click('.mcp-toggle')
    await page.waitForSelector('.tools-notice.error')
    assert.equal(
      await banner().textContent(),
      "This format has no confirmed disable switch, so it can only be removed. Writing a switch it does not read would show \"disabled\" here while the server keeps running.",
    )
    assert.equal(await page.locator('.mcp-plan').count(), 0)
  })

  it('refuses the name "a b" and keeps a quoted last argument as one word', async () => {
    await page.click('.mcp-add')
    await page.waitForSelector('.mcp-form')
    await page.fill('.mcp-form .form-name', 'a b')
    await page.waitForSelector('.mcp-form .form-error')
    assert.match(await page.locator('.mcp-form .form-error').textContent(), /Letters, digits, underscore and hyphen only/)
    await page.fill('.mcp-form .form-command', 'node serve.js "my dir/x y"')
    await page.click('.mcp-form .target-toggle[data-agent="codex"]')
    assert.equal(await page.locator('.mcp-form .form-save').isDisabled(), true)
    await page.fill('.mcp-form .form-name', 'spaced')
    await page.click('.mcp-form .form-save')
    await page.waitForSelector('.mcp-plan')
    await page.click('.mcp-plan .plan-apply')
    await page.waitForFunction(() => document.querySelector('.tools-notice .notice-text')?.textContent === '1 step done.')
    const toml = readFileSync(join(dirs.home, '.codex', 'config.toml'), 'utf8')
    assert.match(toml, /args = \["serve\.js", "my dir\/x y"\]/)
  })

  it('shows Enable, Disable and Delete of a server only a project file defines as disabled, saying why', async () => {
    await dismiss_banner()
    await select_server('proj-only')
    for (const button of ['.mcp-toggle', '.mcp-delete']) {
      assert.equal(await page.locator(button).isDisabled(), true, button)
      await page.locator(button).locator('xpath=..').hover()
      await page.waitForSelector('.cv-tooltip:not([hidden])')
      assert.match(
        await page.locator('.cv-tooltip').textContent(),
        /^Only .*proj\/\.mcp\.json defines this server, and the program does not change that file\./,
      )
      await page.mouse.move(0, 0)
    }
    // Edit stays open to it: the form can copy it into an agent's own file.
    assert.equal(await page.locator('.mcp-edit').isDisabled(), false)
  })

  it('keeps secret values masked in the Edit form and writes them back unchanged', async () => {
    await select_server('claude-only')
    await page.click('.mcp-edit')
    await page.waitForSelector('.mcp-form')
    const values = await page.locator('.mcp-form .env-value').evaluateAll((els) => els.map((e) => e.value))
    assert.equal(values.length, 3)
    assert.ok(!values.includes('abcdefghij'), String(values))
    const value = (key) => page.locator(`.mcp-form .env-row[data-key="${key}"] .env-value`)
    assert.equal(await value('API_TOKEN').inputValue(), 'ab••••ij')
    assert.equal(await value('SHORT_SECRET').inputValue(), '••••')
    assert.equal(await value('LOG_LEVEL').inputValue(), 'debug')
    assert.doesNotMatch(await page.locator('.mcp-form').innerHTML(), /abcdefghij/)
    // A click reveals one value for editing; the other stays masked.
    await value('SHORT_SECRET').click()
    await page.waitForFunction(
      () => document.querySelector('.mcp-form .env-row[data-key="SHORT_SECRET"] .env-value')?.value === 'abc',
    )
    await value('LOG_LEVEL').fill('info')
    await page.click('.mcp-form .form-save')
    await page.waitForSelector('.mcp-plan')
    assert.equal((await page.locator('.mcp-plan .plan-summary').textContent()).trim(), '1 overwritten')
    await page.click('.mcp-plan .plan-apply')
    await page.waitForFunction(() => document.querySelector('.tools-notice .notice-text')?.textContent === '1 step done.')
    const env = JSON.parse(readFileSync(join(dirs.home, '.claude.json'), 'utf8')).mcpServers['claude-only'].env
    assert.deepEqual(env, { API_TOKEN: 'abcdefghij', SHORT_SECRET: 'abc', LOG_LEVEL: 'info' })
  })

  it('keeps every argument through Edit; the plan shows them quoted, with the working folder', async () => {
    await dismiss_banner()
    await page.click('.mcp-add')
    await page.waitForSelector('.mcp-form')
    await page.fill('.mcp-form .form-name', 't3-demo')
    await page.fill('.mcp-form .form-command', `node "/opt/my tools/srv.js" --port 9 ''`)
    await page.fill('.mcp-form .form-cwd', '/srv/t3 dir')
    await page.click('.mcp-form .target-toggle[data-agent="claude"]')
    await page.click('.mcp-form .target-toggle[data-agent="codex"]')
    await page.click('.mcp-form .form-save')
    await page.waitForSelector('.mcp-plan')
    const details = await page.locator('.mcp-plan .plan-detail').allTextContents()
    assert.deepEqual(details, Array(2).fill('node "/opt/my tools/srv.js" --port 9 "" [cwd: /srv/t3 dir]'))
    await page.click('.mcp-plan .plan-apply')
    await page.waitForFunction(() => document.querySelector('.tools-notice .notice-text')?.textContent === 'All 2 steps done.')
    const args = () => JSON.parse(readFileSync(join(dirs.home, '.claude.json'), 'utf8')).mcpServers['t3-demo']?.args
    assert.deepEqual(args(), ['/opt/my tools/srv.js', '--port', '9', ''])
    const claudeBefore = readFileSync(join(dirs.home, '.claude.json'), 'utf8')

    // Edit shows the same words, quoted; unticking Codex removes it there only.
    await dismiss_banner()
    await select_server('t3-demo')
    await page.click('.mcp-edit')
    await page.waitForSelector('.mcp-form')
    assert.equal(await page.locator('.mcp-form .form-command').inputValue(), 'node "/opt/my tools/srv.js" --port 9 ""')
    assert.equal(await page.locator('.mcp-form .form-cwd').inputValue(), '/srv/t3 dir')
    await page.click('.mcp-form .target-toggle[data-agent="codex"]')
    await page.click('.mcp-form .form-save')
    await page.waitForSelector('.mcp-plan')
    const rows = page.locator('.mcp-plan .plan-row')
    assert.equal(await rows.count(), 1)
    assert.match(await rows.first().textContent(), /^Remove.*Codex/)
    await page.click('.mcp-plan .plan-apply')
    await page.waitForFunction(() => document.querySelector('.tools-notice .notice-text')?.textContent === '1 step done.')
    assert.equal(readFileSync(join(dirs.home, '.claude.json'), 'utf8'), claudeBefore)
    assert.doesNotMatch(readFileSync(join(dirs.home, '.codex', 'config.toml'), 'utf8'), /t3-demo/)
  })
})

describe('Project menu', () => {
  const menu = '.tools-project-menu'

  it('opens below the top bar where it can be seen and clicked', async () => {
    await dismiss_banner()
    await page.click(`${menu} .menu-trigger`)
    const item = page.locator(`${menu} .menu-item`, { hasText: 'proj' })
    await item.waitFor()
    // The item itself is what a click at its middle reaches.
    const box = await item.boundingBox()
    assert.ok(box && box.height > 10)
    const hit = await page.evaluate(
      ([x, y]) => document.elementFromPoint(x, y)?.closest('.menu-item')?.textContent?.trim() ?? null,
      [box.x + box.width / 2, box.y + box.height / 2],
    )
    assert.equal(hit, 'proj')
    await item.click()
    await page.waitForFunction((m) => document.querySelector(`${m} .menu-current`)?.textContent === 'proj', menu)
    await settles(() => page.locator(`${menu} .menu-list`).count(), 0)
    // A press elsewhere closes it.
    await page.click(`${menu} .menu-trigger`)
    await page.waitForSelector(`${menu} .menu-list`)
    await page.click('.mcp-panel .detail-section >> nth=0')
    await page.waitForFunction((m) => !document.querySelector(`${m} .menu-list`), menu)
  })

  it('shows the user-level configuration under a notice when the project folder is gone', async () => {
    await page.click(`${menu} .menu-trigger`)
    await page.click(`${menu} .menu-item[data-value=""]`)
    // Follow the sidebar to the demo project, whose folder does not exist.
    await page.click('.tools-close')
    await page.click('.project-entry:has(.entry-name:text-is("demo"))')
    await page.click('.footer-tools')
    await page.waitForSelector('.tools-scope-notice, .tools-error')
    assert.equal(await page.locator('.tools-error').count(), 0)
    assert.equal(
      (await page.locator('.tools-scope-notice').textContent()).trim(),
      'The selected workspace is no longer available. Showing the user-level configuration only.',
    )
    await open_tab('mcp')
    await page.waitForSelector('.mcp-row[data-name="claude-only"]')
    assert.equal(await page.locator('.mcp-row[data-name="proj-only"]').count(), 0)
    assert.equal(await page.locator('.mcp-panel .tools-error').count(), 0)
    await open_tab('skills')
    await page.waitForSelector('.skill-row[data-name="writer"]')
    assert.equal(await page.locator('.skills-panel .tools-error').count(), 0)
    // Back to the project that exists, for the tests below.
    await page.click('.tools-close')
    await page.click('.project-entry:has(.entry-name:text-is("proj"))')
    await page.click('.footer-tools')
    await page.waitForSelector('.skill-row[data-name="helper"]')
    await settles(() => page.locator('.tools-scope-notice').count(), 0)
  })
})

async function select_skill(name) {
  await page.click(`.skill-row[data-name="${name}"]`)
  await page.waitForFunction((n) => document.querySelector('.skills-panel .detail-name')?.textContent === n, name)
}

async function dismiss_banner() {
  if (await page.locator('.tools-notice').count()) await page.click('.tools-notice .notice-close')
}

describe('Skills panel', () => {
  before(async () => {
    await dismiss_banner()
    await open_tab('skills')
    await page.waitForSelector('.skill-row[data-name="helper"]')
  })

  it('moves a Skill into the main store and leaves a link behind', async () => {
    await select_skill('helper')
    await page.click('.skill-adopt')
    await page.waitForSelector('.skill-plan')
    assert.equal((await page.locator('.skill-plan .plan-summary').textContent()).trim(), 'move 1 · link 1')
    await page.click('.skill-plan .plan-apply')
    await page.waitForFunction(() => document.querySelector('.tools-notice .notice-text')?.textContent === 'Done.')
    assert.equal(lstatSync(join(dirs.home, '.claude', 'skills', 'helper')).isSymbolicLink(), true)
    assert.equal(existsSync(join(dirs.home, '.agents', 'skills', 'helper', 'SKILL.md')), true)
  })

  it('settles differing copies before planning the move again', async () => {
    await dismiss_banner()
    await select_skill('twin')
    await page.click('.skill-adopt')
    await page.waitForSelector('.conflict-modal')
    assert.match(await page.locator('.conflict-modal .modal-title').textContent(), /Two copies of twin/)
    await page.click('.conflict-modal .keep-both input[type="radio"]')
    await page.fill('.conflict-modal .rename-field', 'twin-b')
    await page.click('.conflict-modal .conflict-apply')
    await page.waitForSelector('.skill-plan')
    await settles(() => page.locator('.conflict-modal').count(), 0)
    assert.match(await page.locator('.skill-plan .plan-rows').textContent(), /twin-b/)
    await page.click('.skill-plan .plan-cancel')
    await settles(() => page.locator('.skill-plan').count(), 0)
  })

  it('chooses "Keep both" when its name field is clicked or typed in', async () => {
    await dismiss_banner()
    await select_skill('twin')
    await page.click('.skill-adopt')
    await page.waitForSelector('.conflict-modal')
    const keepBoth = page.locator('.conflict-modal .keep-both input[type="radio"]')
    assert.equal(await keepBoth.isChecked(), false)
    await page.click('.conflict-modal .rename-field', { timeout: 3000 })
    await settles(() => keepBoth.isChecked(), true)
    // Another choice, then typing in the field chooses it again.
    await page.click('.conflict-modal input[type="radio"][value="keepMain"]')
    await page.locator('.conflict-modal .rename-field').press('End')
    await page.keyboard.type('-c')
    await settles(() => keepBoth.isChecked(), true)
    await page.click('.conflict-modal .conflict-apply')
    await page.waitForSelector('.skill-plan')
    assert.match(await page.locator('.skill-plan .plan-rows').textContent(), /twin-from-claude-c/)
    assert.doesNotMatch(await page.locator('.skill-plan .plan-rows').textContent(), /delete/i)
    await page.click('.skill-plan .plan-cancel')
  })

  it('repairs a dead link of a Skill without content by removing it', async () => {
    await select_skill('ghost')
    await page.click('.skill-repair')
    await page.waitForSelector('.skill-plan')
    const rows = page.locator('.skill-plan .plan-row')
    assert.equal(await rows.count(), 1)
    assert.equal(await rows.first().getAttribute('data-kind'), 'unlink')
    assert.match(await rows.first().textContent(), /already dead — nothing to restore/)
    await page.click('.skill-plan .plan-cancel')
  })

  it('explains instead of disabling an agent that reads the Skill through a shared store', async () => {
    await select_skill('shared-one')
    await page.click('.agent-toggle[data-agent="codex"]')
    await page.waitForSelector('.confirm-dialog')
    assert.equal(await page.locator('.confirm-dialog .modal-title').textContent(), 'This one cannot be turned off here')
    assert.equal(await page.locator('.confirm-dialog .confirm-cancel').count(), 0)
    await page.click('.confirm-dialog .confirm-ok')
    await page.waitForTimeout(300)
    assert.equal(await page.locator('.skill-plan').count(), 0)
    assert.equal(await page.locator('.tools-notice').count(), 0)
    assert.equal(existsSync(join(dirs.home, '.agents', 'skills', 'shared-one', 'SKILL.md')), true)
  })

  it('asks before "Keep the files" changes, and a cancelled untick leaves it ticked', async () => {
    const box = page.locator('.keep-box')
    await box.click()
    await page.waitForSelector('.confirm-dialog')
    assert.equal(await page.locator('.confirm-dialog .modal-title').textContent(), 'Keep the files when deleting?')
    await page.click('.confirm-dialog .confirm-ok')
    await page.waitForFunction(() => document.querySelector('.keep-box')?.checked === true)
    await box.click()
    await page.waitForSelector('.confirm-dialog')
    assert.equal(await page.locator('.confirm-dialog .modal-title').textContent(), 'Delete the files too?')
    await page.click('.confirm-dialog .confirm-cancel')
    await page.waitForTimeout(200)
    await settles(() => box.isChecked(), true)
  })
})

describe('Skill file editor', () => {
  const skillMd = () => join(dirs.home, '.agents', 'skills', 'writer', 'SKILL.md')
  const area = () => page.locator('.skill-editor .code-input')

  before(async () => {
    await dismiss_banner()
    await select_skill('writer')
    await page.waitForFunction(() => !document.querySelector('.skill-edit')?.disabled)
    await page.click('.skill-edit')
    await page.waitForSelector('.skill-editor .code-input')
  })

  it('opens SKILL.md first, with a folded description disabled', async () => {
    await page.waitForFunction(() => document.querySelector('.editor-current')?.textContent === 'SKILL.md')
    const desc = page.locator('.fm-field[data-key="description"] input')
    assert.equal(await desc.isDisabled(), true)
    assert.equal(await desc.getAttribute('placeholder'), 'spans several lines')
    assert.equal(await page.locator('.fm-field[data-key="name"] input').isDisabled(), false)
  })

  it('quotes yes as a name and writes the file on Ctrl+S', async () => {
    await page.fill('.fm-field[data-key="name"] input', 'yes')
    await settles(() => area().inputValue(), /^name: "yes"$/m)
    await area().focus()
    await page.keyboard.press('Control+s')
    await page.waitForFunction(() => !document.querySelector('.dirty-dot'))
    assert.match(readFileSync(skillMd(), 'utf8'), /^name: "yes"$/m)
  })

  it('keeps a link of the preview inside the page', async () => {
    const url = page.url()
    await page.click('.mode-preview')
    await page.click('.editor-preview a:text("the reference")')
    await page.waitForTimeout(300)
    assert.equal(page.url(), url)
    assert.equal(await page.locator('.skill-editor').count(), 1)
    await page.click('.mode-switch .chip:not(.mode-preview)')
  })

  it('refuses to save over an outside change and keeps the edits', async () => {
    appendFileSync(skillMd(), 'changed elsewhere\n')
    await area().focus()
    await page.keyboard.press('Control+End')
    await page.keyboard.type('my edit')
    await page.keyboard.press('Control+s')
    await page.waitForSelector('.editor-error')
    assert.match(await page.locator('.editor-error').textContent(), /changed outside the editor — reload it before saving/)
    assert.match(await area().inputValue(), /my edit$/)
    assert.doesNotMatch(readFileSync(skillMd(), 'utf8'), /my edit/)
  })

  it('reloads the changed file and keeps the unsaved text to put back', async () => {
    await page.click('.editor-error .editor-reload')
    await page.waitForSelector('.editor-stash')
    await settles(() => page.locator('.editor-error').count(), 0)
    await settles(() => area().inputValue(), /changed elsewhere\n$/)
    await settles(() => page.locator('.dirty-dot').count(), 0)
    await page.click('.editor-stash .stash-restore')
    await settles(() => area().inputValue(), /my edit$/)
    await settles(() => page.locator('.editor-stash').count(), 0)
    // The name and tip of Save give this platform's shortcut.
    assert.equal(await page.locator('.editor-save').getAttribute('aria-label'), 'Write to the content directory (Ctrl+S)')
    await area().focus()
  })

  it('asks before Escape drops the edits', async () => {
    await page.keyboard.press('Escape')
    await page.waitForSelector('.confirm-dialog')
    assert.equal(await page.locator('.confirm-dialog .modal-title').textContent(), 'Discard unsaved changes?')
    await page.keyboard.press('Escape')
    await page.waitForTimeout(200)
    await settles(() => page.locator('.confirm-dialog').count(), 0)
    assert.equal(await page.locator('.skill-editor').count(), 1)
    await area().focus()
    await page.keyboard.press('Escape')
    await page.waitForSelector('.confirm-dialog')
    await page.click('.confirm-dialog .confirm-ok')
    await page.waitForFunction(() => !document.querySelector('.skill-editor'))
  })
})
